/*
 * Turns the state of a subscription and its schedule into the wording of the page.
 * subscriptionLines builds the box of one subscription and gets its dates worded by updatedText
 * and nextUpdateText, which compare calendar days through sameDay. The moment, calendar and
 * language come in as arguments, so one set of lines is built against a single `now`. The
 * remaining functions word the schedule's choices, give its time picker a valid moment and write
 * the notes; a line with nothing to say stays unset.
 */
#include "Fenwarden/ListPages/SubscriptionTexts.h"

#include <array>
#include <vector>

#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Style = Calendar::Style;
using Interval = UpdateSchedule::Interval;
using DaysKind = UpdateSchedule::Days::Kind;

// Whether `date` lies in the day `daysLater` days after the day of `now`.
bool sameDay(platform::Date date, platform::Date now, const Calendar& calendar, int daysLater = 0) {
    // Days are compared by their starts, not by elapsed time: 23:50 and 00:10 are twenty minutes
    // apart but on different days. Testing `day` first keeps two failed lookups from counting as
    // equal.
    const auto day = calendar.startOfDay(date, 0);
    return day && day == calendar.startOfDay(now, daysLater);
}

std::string shortTime(platform::Date date, const Calendar& calendar, std::string_view language) {
    return calendar.text(date, Style::none, Style::shortened, language);
}

}  // namespace

std::string updatedText(platform::Date date, platform::Date now, const Calendar& calendar, std::string_view language) {
    // Only today's update shows its time; from any other day the date alone is given.
    if (sameDay(date, now, calendar)) return localizedFormat("today at %@", shortTime(date, calendar, language));
    return calendar.text(date, Style::medium, Style::none, language);
}

std::string nextUpdateText(platform::Date date, platform::Date now, const Calendar& calendar,
                           std::string_view language) {
    const std::string time = shortTime(date, calendar, language);
    // With `now` on a Monday, an update at 18:00 that day reads "today", one on Tuesday
    // "tomorrow", and one on Wednesday gets the weekday's full name, which is what "EEEE" asks
    // for.
    if (sameDay(date, now, calendar)) return localizedFormat("today, %@", time);
    if (sameDay(date, now, calendar, 1)) return localizedFormat("tomorrow, %@", time);
    return localizedFormat("%@, %@", calendar.textOfSkeleton(date, "EEEE", language), time);
}

platform::Date pickerTime(const UpdateSchedule& schedule, platform::Date now, const Calendar& calendar) {
    // The calendar would roll an hour of 24 into the next day.
    const bool clockTime = schedule.hour >= 0 && schedule.hour < 24 && schedule.minute >= 0 && schedule.minute < 60;
    // Past this check both numbers are small, so narrowing them to int below loses nothing. An
    // hour of 24 or a minute of 60 gives `now`, as does a time the calendar can't place.
    if (!clockTime) return now;
    return calendar.dateAt(now, int(schedule.hour), int(schedule.minute)).value_or(now);
}

std::string intervalTitle(Interval interval) {
    switch (interval) {
    case Interval::off: return platform::localized("Off");
    case Interval::hourly: return platform::localized("Every Hour");
    case Interval::every6Hours: return platform::localized("Every 6 Hours");
    case Interval::daily: return platform::localized("Every Day");
    case Interval::weekly: return platform::localized("Every Week");
    case Interval::custom: return platform::localized("On a Schedule");
    }
    // Reached only by a value that is none of the enumerators; with no default case, a compiler
    // can warn when a new interval has no title.
    return {};
}

std::optional<std::string> daysTitle(const UpdateSchedule::Days& days) {
    static constexpr std::array<std::string_view, 7> weekdays{"On Sundays",   "On Mondays", "On Tuesdays",
                                                              "On Wednesdays", "On Thursdays", "On Fridays",
                                                              "On Saturdays"};
    switch (days.kind) {
    case DaysKind::everyDay: return platform::localized("Every Day");
    case DaysKind::weekdays: return platform::localized("On Weekdays");
    case DaysKind::weekday:
        // Days count from 1 for Sunday, so 1 reads index 0 and 7 reads index 6. The check must
        // precede the subtraction, where 0 would turn into a huge index.
        if (days.day < 1 || days.day > 7) return std::nullopt;
        return platform::localized(weekdays[size_t(days.day - 1)]);
    }
    return std::nullopt;
}

std::string subscriptionsExplanation() {
    return platform::localized("Lists by link add to the addresses added manually and update on their own schedule. "
                               "Addresses excluded from a subscription don't return on update.");
}

SubscriptionLines subscriptionLines(const SubscriptionItem& item, platform::Date now, const Calendar& calendar,
                                    std::string_view language) {
    SubscriptionLines lines{.address = stripScheme(item.url)};
    // An error takes precedence over the last successful update, whose date is then not shown.
    // With neither, the status stays unset.
    if (item.error) {
        lines.status = localizedFormat("Couldn't update the list. %@", *item.error);
        lines.failed = true;
        lines.statusDetail = item.errorDetail;
    } else if (item.updated) {
        lines.status =
            localizedFormat("Updated %@ · %lld addresses", updatedText(*item.updated, now, calendar, language), item.count);
    }
    // A subscription that is off says so in place of a next date; one that is on but has no next
    // date gets no schedule line.
    if (!item.enabled) {
        lines.schedule = platform::localized("The subscription is off; its addresses don't apply.");
    } else if (const auto next = item.schedule.nextDate(item.updated, now, calendar)) {
        lines.schedule = localizedFormat("Next update: %@", nextUpdateText(*next, now, calendar, language));
    }
    // The numbered placeholders let a translation put the two counts in another order.
    if (item.change) {
        lines.change =
            localizedFormat("Last update: %1$lld added, %2$lld removed", item.change->added, item.change->dropped);
    }
    if (item.removed >= 1) lines.excluded = localizedFormat("Excluded from the subscription: %lld", item.removed);
    return lines;
}

std::string entriesNote(int64_t matchCount, int64_t shownAtMost, std::string_view language) {
    std::vector<std::string> sentences{
        platform::localized("Unticked addresses are excluded from the subscription and don't return when it updates.")};
    // With a limit of 1,000, 2,500 matches add the sentence with both numbers, while exactly 1,000
    // are all on show and add nothing.
    if (matchCount > shownAtMost) {
        sentences.push_back(
            localizedFormat("Shown: %1$lld of %2$lld. The search finds the others.", shownAtMost, matchCount));
    }
    return joinSentences(sentences, language);
}

}  // namespace fenwarden
