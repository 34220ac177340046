#pragma once

// The texts of the subscriptions tab and of the subscription entries sheet,
// as pure functions of the subscription, the moment, the calendar and the
// language, so they are checked without a display.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/SubscriptionItem.h"
#include "Fenwarden/Core/UpdateSchedule.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// "today at 14:30", else the date alone ("Mar 27, 2025").
std::string updatedText(platform::Date date, platform::Date now, const Calendar& calendar, std::string_view language);
// "today, 14:30", "tomorrow, 14:30", else the weekday and the time.
std::string nextUpdateText(platform::Date date, platform::Date now, const Calendar& calendar,
                           std::string_view language);

// The time the schedule's time picker shows: the schedule's clock time on
// the day of `now` (the first after a skipped time, the first of a repeated
// one), or `now` when the stored hour or minute is no clock time.
platform::Date pickerTime(const UpdateSchedule& schedule, platform::Date now, const Calendar& calendar);

std::string intervalTitle(UpdateSchedule::Interval interval);
// None for a weekday number outside 1…7.
std::optional<std::string> daysTitle(const UpdateSchedule::Days& days);

// Why subscriptions exist; on the first box of the tab.
std::string subscriptionsExplanation();

// What the box of one subscription says.
struct SubscriptionLines {
    std::string address;
    std::optional<std::string> status{};
    bool failed = false;  // the status is an error
    std::optional<std::string> statusDetail{};  // shown on demand
    std::optional<std::string> schedule{};
    std::optional<std::string> change{};
    std::optional<std::string> excluded{};

    bool operator==(const SubscriptionLines&) const = default;
};

SubscriptionLines subscriptionLines(const SubscriptionItem& item, platform::Date now, const Calendar& calendar,
                                    std::string_view language);

// The note under the entries of a subscription: the explanation, and how
// many of the matching entries are shown when not all are.
std::string entriesNote(int64_t matchCount, int64_t shownAtMost, std::string_view language);

}  // namespace fenwarden
