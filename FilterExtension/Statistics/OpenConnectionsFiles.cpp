/*
 * Moves the statistics between memory and their files. On the disk queue, `write` stores
 * snapshots, and `tidy` folds days that have left the kept range into their month before deleting
 * them. The readers sum day files, month files and the current day's record from memory, taking
 * `lock` only to copy state or to use a cache, not while reading files. Caches leave out the
 * current day, which changes with the traffic, and it is added to a copy on each call.
 */
#include <algorithm>
#include <map>
#include <system_error>

#include "FilterExtension/Records/RecordCoding.h"
#include "FilterExtension/Statistics/OpenConnections.h"
#include "FilterExtension/Statistics/StatisticsKeys.h"
#include "FilterExtension/Statistics/StatisticsRecords.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"

// The statistics files: "<day>.json" and "<day>.addresses.json" for the last
// 30 days, "months/<month>.json" and "months/<month>.addresses.json" for the
// last 12 months; the disk queue's writes, tidy passes and removal; and the
// readers behind the control calls with their caches.

namespace fenwarden {
namespace fs = std::filesystem;

namespace {

constexpr const char* dayExtension = ".json";
constexpr const char* addressExtension = ".addresses.json";
constexpr const char* monthsFolder = "months";
constexpr int64_t mostDays = 30;
constexpr int64_t monthsKept = 12;

using platform::now;

// Matches both kinds of file, since ".addresses.json" ends in ".json" too.
bool isStatisticsFile(std::string_view name) { return name.ends_with(dayExtension); }

// The names are collected before the caller removes anything, so no folder changes under a running
// iterator. A folder that is missing or cannot be opened gives an empty list.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    return names;
}

// A missing file is no error here, so callers can remove a day's two files without asking which of
// them exist.
void removeQuietly(const fs::path& url) {
    std::error_code ignored;
    fs::remove(url, ignored);
}

template <typename Record>
std::optional<Record> readRecord(const fs::path& url, const platform::JSONLimits& limits = {}) {
    const auto text = platform::readTextFile(url);
    if (!text) return std::nullopt;
    return decodeRecord<Record>(*text, limits);
}

template <typename Record>
bool writeRecord(OpenConnections::Writer& writer, const Record& record, const fs::path& url) {
    return writer.writeFile(platform::asBytes(encodeRecord(record)), url);
}

std::vector<std::string> sorted(const std::set<std::string>& names) { return {names.begin(), names.end()}; }

// A record without the list has had no day folded into it yet.
std::set<std::string> mergedNames(const std::optional<std::vector<std::string>>& merged) {
    if (!merged) return {};
    return {merged->begin(), merged->end()};
}

}  // namespace

// Files ----------------------------------------------------------------------

std::optional<TrafficReport::Day> OpenConnections::readDay(const std::string& name) const {
    if (!folder) return std::nullopt;
    return readRecord<TrafficReport::Day>(*folder / (name + dayExtension));
}

std::optional<TrafficReport::Addresses> OpenConnections::readAddresses(const std::string& name) const {
    if (!folder) return std::nullopt;
    return readRecord<TrafficReport::Addresses>(*folder / (name + addressExtension), platform::JSONLimits::large());
}

std::optional<TrafficReport::Day> OpenConnections::readMonth(const std::string& name) const {
    if (!folder) return std::nullopt;
    return readRecord<TrafficReport::Day>(*folder / monthsFolder / (name + dayExtension));
}

std::optional<TrafficReport::Addresses> OpenConnections::readMonthAddresses(const std::string& name) const {
    if (!folder) return std::nullopt;
    return readRecord<TrafficReport::Addresses>(*folder / monthsFolder / (name + addressExtension),
                                                 platform::JSONLimits::large());
}

void OpenConnections::write(const Snapshot& snapshot, const fs::path& into) {
    {
        std::lock_guard guard(lock);
        // A clear since the snapshot was taken: its counts are gone.
        if (clears != snapshot.clears) return;
    }
    // A clear that comes after the check is still honoured: its removal waits behind this block on
    // the same queue and deletes what is written here.
    writeRecord(writer, snapshot.day, into / (snapshot.day.day + dayExtension));
    if (snapshot.addresses) writeRecord(writer, *snapshot.addresses, into / (snapshot.addresses->day + addressExtension));
}

int64_t OpenConnections::currentGeneration() {
    std::lock_guard guard(lock);
    return generation;
}

void OpenConnections::tidy(const std::string& todaysName) {
    if (!folder) return;
    // Read before any file is looked at, so that a clear at any later point of the pass shows up
    // as a changed number.
    const int64_t startGeneration = currentGeneration();
    const platform::Date at = now();
    const auto keptDays = pastDayNames(todaysName, at);
    const std::string oldestKept = keptDays.empty() ? todaysName : keptDays.front();
    const std::string firstMonth = monthNames(monthsKept, at).front();

    // A day file and its address file name the same day.
    std::map<std::string, std::set<std::string>> oldDaysByMonth;
    for (const auto& name : namesIn(*folder)) {
        if (!isStatisticsFile(name)) continue;
        // The first ten characters are the day whichever ending follows, so the set holds one
        // entry for a day's two files. The comparison with `oldestKept` is one of text and relies
        // on day names sorting in time order.
        const std::string day = name.substr(0, 10);
        if (looksLikeDayName(day) && day < oldestKept) oldDaysByMonth[std::string(monthKey(day))].insert(day);
    }
    for (const auto& [month, days] : oldDaysByMonth) {
        // Days of a month that is no longer kept skip the folding and are simply deleted below.
        if (month >= firstMonth) {
            const Fold fold = foldMonth(month, days, startGeneration);
            if (fold == Fold::cleared) return;
            // The days stay for the next pass, which folds them once: the
            // month's `merged` names the days it already holds.
            if (fold == Fold::unwritten) continue;
        }
        // Reached only when the month's files were written or the month is too old. Deleting
        // earlier would lose the days if a write failed.
        for (const auto& day : days) {
            removeQuietly(*folder / (day + dayExtension));
            removeQuietly(*folder / (day + addressExtension));
        }
    }
    for (const auto& name : namesIn(*folder / monthsFolder)) {
        if (isStatisticsFile(name) && monthKey(name) < firstMonth) removeQuietly(*folder / monthsFolder / name);
    }
    std::lock_guard guard(lock);
    // The files have changed, so caches filled from the earlier ones must go, and readings still
    // under way must not be stored.
    forgetPastLocked();
}

OpenConnections::Fold OpenConnections::foldMonth(const std::string& month, const std::set<std::string>& days,
                                                 int64_t startGeneration) {
    TrafficReport::Day monthDay = readMonth(month).value_or(emptyDay(month));
    TrafficReport::Addresses monthAddresses = readMonthAddresses(month).value_or(emptyAddresses(month));
    std::set<std::string> doneDays = mergedNames(monthDay.merged);
    // The two files keep separate lists because one write can succeed while the other fails. If
    // the totals were written with a day and the addresses were not, the next pass skips that day
    // for the totals and adds it to the addresses only.
    std::set<std::string> doneAddresses = mergedNames(monthAddresses.merged);
    for (const auto& day : days) {
        if (doneDays.insert(day).second) {
            if (auto record = readDay(day)) merge(monthDay, *record);
        }
        if (doneAddresses.insert(day).second) {
            if (auto record = readAddresses(day)) merge(monthAddresses, record->programs, record->countries);
        }
    }
    monthDay.day = month;
    monthDay.merged = sorted(doneDays);
    // A month file carries no hourly figures, whatever merging the days has put into these fields.
    monthDay.secureHours.reset();
    monthDay.directHours.reset();
    monthAddresses.day = month;
    monthAddresses.merged = sorted(doneAddresses);
    // Cut after all days are added, so that an address is judged by its sum in the month and not
    // by a single day.
    monthAddresses = capped(monthAddresses, addressesPerProgram);

    // Checked after the slow reading and just before the writing. A clear that comes later still
    // removes these files, as its removal runs after this pass on the queue.
    if (currentGeneration() != startGeneration) return Fold::cleared;
    bool written = writeRecord(writer, monthDay, *folder / monthsFolder / (month + dayExtension));
    if (!monthAddresses.programs.empty()) {
        // The write stands to the left of `&&` so that it is tried even when the totals failed;
        // either failure makes the result `unwritten`.
        written = writeRecord(writer, monthAddresses, *folder / monthsFolder / (month + addressExtension)) && written;
    }
    return written ? Fold::written : Fold::unwritten;
}

void OpenConnections::removeFiles(const fs::path& from) {
    for (const auto& name : namesIn(from)) {
        // Other files in the folder are left alone, while the months folder goes as a whole.
        if (isStatisticsFile(name)) removeQuietly(from / name);
    }
    std::error_code ignored;
    fs::remove_all(from / monthsFolder, ignored);
}

// Readers --------------------------------------------------------------------

bool OpenConnections::stillCurrentLocked(const std::string& name, int64_t startGeneration) {
    // The generation does not change at midnight, so the day name is compared as well.
    return generation == startGeneration && todayNameLocked(now()) == name;
}

OpenConnections::PastDays OpenConnections::readPastDays() {
    PastDays past;
    int64_t startGeneration = 0;
    {
        std::lock_guard guard(lock);
        // Name, generation and the day's record are taken under one lock, so they belong together
        // even if a new day or a clear follows at once.
        past.name = todayNameLocked(now());
        startGeneration = generation;
        past.today = todayRecordLocked(past.name);
        if (pastDays && pastDays->day == past.name && pastDays->generation == startGeneration) {
            past.days = pastDays->value;
            return past;
        }
    }
    for (const auto& name : pastDayNames(past.name, now())) {
        // A file whose record names another day is no record of this one.
        if (auto day = readDay(name); day && day->day == name) past.days.push_back(std::move(*day));
    }
    std::lock_guard guard(lock);
    // When this fails the caller still gets what was read; it is just not kept for the next call.
    if (stillCurrentLocked(past.name, startGeneration)) {
        pastDays = Past<std::vector<TrafficReport::Day>>{"", past.name, startGeneration, past.days};
    }
    return past;
}

std::vector<TrafficReport::Day> OpenConnections::days(int64_t n) {
    const PastDays past = readPastDays();
    // The current day counts as one of the `n`: 7 starts six days back, 0 is raised to 1 and
    // starts today, and 100 is lowered to 30.
    const std::string start = dayKeyBefore(now(), std::clamp<int64_t>(n, 1, mostDays) - 1);
    std::vector<TrafficReport::Day> result;
    for (const auto& day : past.days) {
        if (day.day >= start && day.day < past.name) result.push_back(day);
    }
    if (hasTraffic(past.today)) result.push_back(past.today);
    return result;
}

std::vector<TrafficReport::Day> OpenConnections::months() {
    const PastDays past = readPastDays();
    const int64_t startGeneration = currentGeneration();
    std::optional<std::vector<TrafficReport::Day>> list;
    {
        std::lock_guard guard(lock);
        if (pastMonths && pastMonths->day == past.name && pastMonths->generation == startGeneration) {
            list = pastMonths->value;
        }
    }
    if (!list) {
        list.emplace();
        for (const auto& month : monthNames(monthsKept, now())) {
            TrafficReport::Day record = readMonth(month).value_or(emptyDay(month));
            // A month can be partly folded and partly still in day files, so both are added up.
            // `tidy` folds only days older than the kept ones, which keeps the two parts apart.
            for (const auto& day : past.days) {
                if (monthKey(day.day) == month) merge(record, day);
            }
            list->push_back(std::move(record));
        }
        std::lock_guard guard(lock);
        if (stillCurrentLocked(past.name, startGeneration)) {
            pastMonths = Past<std::vector<TrafficReport::Day>>{"", past.name, startGeneration, *list};
        }
    }
    const auto thisMonth = std::find_if(list->begin(), list->end(),
                                        [&](const TrafficReport::Day& month) { return month.day == monthKey(past.name); });
    // `list` is a copy of the cached value, so adding the current day here does not touch the
    // cache. Were it cached too, each call would add the day again.
    if (thisMonth != list->end()) merge(*thisMonth, past.today);
    // Comes after the current day is added, or a month whose only traffic is from today would be
    // dropped.
    std::erase_if(*list, [](const TrafficReport::Day& month) { return !hasTraffic(month); });
    return std::move(*list);
}

TrafficReport::Addresses OpenConnections::addresses(const TrafficReport::Span& span) {
    std::string name;
    int64_t startGeneration = 0;
    TrafficReport::Addresses todays;
    std::optional<TrafficReport::Addresses> sum;
    {
        std::lock_guard guard(lock);
        name = todayNameLocked(now());
        startGeneration = generation;
        todays = todayAddressesLocked(name);
        // One span is cached at a time, so asking for another replaces it.
        if (pastAddresses && pastAddresses->key == span.key() && pastAddresses->day == name &&
            pastAddresses->generation == startGeneration) {
            sum = pastAddresses->value;
        }
    }
    if (!sum) {
        sum = readAddressSpan(span, name);
        std::lock_guard guard(lock);
        if (stillCurrentLocked(name, startGeneration)) {
            pastAddresses = Past<TrafficReport::Addresses>{span.key(), name, startGeneration, *sum};
        }
    }
    // A span that is a single past day does not cover today, and then the live counts stay out.
    if (covers(span, name, now())) merge(*sum, todays.programs, todays.countries);
    // A single day is shown whole; longer spans are cut as the month files are.
    TrafficReport::Addresses result =
        span.kind == TrafficReport::Span::Kind::day ? std::move(*sum) : capped(*sum, addressesPerProgram);
    result.day = name;
    result.merged.reset();
    return result;
}

TrafficReport::Addresses OpenConnections::readAddressSpan(const TrafficReport::Span& span, const std::string& todaysName) {
    const platform::Date at = now();
    TrafficReport::Addresses sum = emptyAddresses(todaysName);
    for (const auto& day : pastDayNames(todaysName, at)) {
        if (!covers(span, day, at)) continue;
        if (auto record = readAddresses(day)) merge(sum, record->programs, record->countries);
    }
    using Kind = TrafficReport::Span::Kind;
    // Other kinds of span are answered from the day files alone. For months, the files read below
    // supply the days that were already folded.
    if (span.kind != Kind::month && span.kind != Kind::months) return sum;
    for (const auto& month : monthNames(monthsKept, at)) {
        if (!covers(span, month, at)) continue;
        if (auto record = readMonthAddresses(month)) merge(sum, record->programs, record->countries);
    }
    return sum;
}

}  // namespace fenwarden
