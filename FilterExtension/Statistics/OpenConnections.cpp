/*
 * Turns the cumulative byte counts of followed flows into today's totals. A flow enters through
 * `opened`, its route may be changed by `wentDirectly` before or after that, and `count` adds what
 * is new since the last report until the flow closes. All of this happens under `lock`, where
 * copies for saving are taken as snapshots; they go to the serial disk queue once the lock is
 * released. A clear raises `clears` and `generation`, so that work begun before it can tell that
 * its data is out of date.
 */
#include "FilterExtension/Statistics/OpenConnections.h"

#include <algorithm>
#include <utility>

#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FilterExtension/Statistics/StatisticsKeys.h"
#include "FilterExtension/Statistics/StatisticsRecords.h"
#include "Platform/Time/Clock.h"

// Counting: the open connections, today's records, the day and hour they
// belong to, and the hand-off of saves to the disk queue.

namespace fenwarden {
namespace fs = std::filesystem;

namespace {

using Route = TrafficReport::Route;

using platform::now;

class FilterStateWriter final : public OpenConnections::Writer {
public:
    bool writeFile(platform::ByteSpan bytes, const fs::path& url) override { return FilterState::writeFile(bytes, url); }
};

std::optional<fs::path> statisticsFolder(const std::optional<fs::path>& filterFolder) {
    if (!filterFolder) return std::nullopt;
    return *filterFolder / "traffic";
}

}  // namespace

OpenConnections& OpenConnections::shared() {
    static OpenConnections* const instance = [] {
        static FilterStateWriter writer;
        const FilterConfig config = FilterState::shared().settings();
        // Never freed: hooks and control calls reach it until the process ends.
        return new OpenConnections(FilterState::folderURL(), writer, config.trafficStatistics,
                                   config.addressStatistics);
    }();
    return *instance;
}

OpenConnections::OpenConnections(std::optional<fs::path> filterFolder, Writer& writer, bool trafficStatistics,
                                 bool addressStatistics)
    : folder(statisticsFolder(filterFolder)),
      writer(writer),
      saved(now()),
      dayEnds(FilterState::distantPast),
      hourEnds(FilterState::distantPast) {
    // No other thread knows the object yet, so the lock is not needed here.
    const std::string name = todayNameLocked(now());
    // Carries on from the totals already saved for today. Without this the next save, which
    // replaces the whole file, would wipe them out.
    today = readDay(name).value_or(emptyDay(name));
    todayAddresses = readAddresses(name).value_or(emptyAddresses(name));
    if (folder) {
        StateFolder::makeFolder(*folder);
        StateFolder::keepOutOfBackups(*folder);
    }
    countsTraffic = trafficStatistics;
    countsAddresses = trafficStatistics && addressStatistics;
}

OpenConnections::~OpenConnections() {
    // Queued blocks capture `this`. The queue is serial, so this empty block returns only after
    // they have run.
    disk.sync([] {});
}

std::string OpenConnections::todayName() {
    std::lock_guard guard(lock);
    return todayNameLocked(now());
}

std::string OpenConnections::todayNameLocked(platform::Date at) {
    // The name is worked out again only once `at` reaches `dayEnds`, which starts in the distant
    // past so that the first call does it.
    if (at < dayEnds) return dayName;
    dayName = dayKey(at);
    dayEnds = nextMidnight(at);
    return dayName;
}

int64_t OpenConnections::currentHourLocked(platform::Date at) {
    if (at < hourEnds) return hour;
    hour = localHour(at);
    hourEnds = nextFullHour(at);
    return hour;
}

void OpenConnections::opened(TrafficReport::Connection connection, const platform::UUID& id, platform::Date at) {
    std::lock_guard guard(lock);
    connection.id = id;
    if (auto note = early.find(id); note != early.end()) {
        // A note from long before belongs to an earlier flow decision, and a
        // route other than the tunnel was decided on its own.
        if (at.secondsSince(note->second.at) <= earlyRouteWindow && connection.route == Route::secure) {
            connection.route = note->second.route;
        }
        early.erase(note);
    }
    open.insert_or_assign(id, std::move(connection));
    // One insertion adds at most one entry, so dropping one restores the limit. `count` ignores
    // later reports for a dropped connection.
    if (open.size() > mostOpen) dropEarliestOpenedLocked();
}

void OpenConnections::dropEarliestOpenedLocked() {
    const auto earliest = std::min_element(open.begin(), open.end(), [](const auto& a, const auto& b) {
        return a.second.opened < b.second.opened;
    });
    open.erase(earliest);
}

void OpenConnections::wentDirectly(const platform::UUID& id, Route route, platform::Date at) {
    std::lock_guard guard(lock);
    if (auto connection = open.find(id); connection != open.end()) {
        if (connection->second.route == Route::secure) connection->second.route = route;
        return;
    }
    // The flow is not known yet, so its route waits here for `opened`. A second note for the same
    // id replaces the first.
    early.insert_or_assign(id, EarlyRoute{at, route});
    if (early.size() > mostEarly) dropEarlyNotesLocked(at);
}

void OpenConnections::dropEarlyNotesLocked(platform::Date at) {
    // Expired notes go first, since `opened` would not use them. With 257 notes all within 15
    // seconds none expire, and the loop removes the single oldest.
    std::erase_if(early, [at](const auto& note) { return at.secondsSince(note.second.at) > earlyRouteWindow; });
    while (early.size() > mostEarly) {
        early.erase(std::min_element(early.begin(), early.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; }));
    }
}

void OpenConnections::count(const platform::UUID& id, int64_t sent, int64_t received, bool closed) {
    std::vector<Snapshot> snapshots;
    std::optional<std::string> tidyDay;
    {
        std::lock_guard guard(lock);
        const auto entry = open.find(id);
        if (entry == open.end()) return;
        TrafficReport::Connection& connection = entry->second;
        // Counts that went back add nothing, and the highest seen stays, so
        // bytes are never counted twice.
        const int64_t bytes = saturatingAdd(std::max<int64_t>(saturatingSubtract(sent, connection.sent), 0),
                                            std::max<int64_t>(saturatingSubtract(received, connection.received), 0));
        // With 100 sent and 50 received on record, a report of 130 and 40 adds 30 bytes and leaves
        // 130 and 50. The record moves on even while counting is off, so bytes from that time are
        // not added once it is on again.
        connection.sent = std::max(connection.sent, sent);
        connection.received = std::max(connection.received, received);

        const platform::Date at = now();
        const std::string name = todayNameLocked(at);
        // Holds for the first report after the start and the first of each later day; each of
        // these queues one tidy pass.
        if (tidied != name) {
            tidied = name;
            tidyDay = name;
        }
        if (today.day != name) {
            // Must come before the records are replaced, as the snapshot copies the old day, whose
            // own name picks its file. It also restarts the save interval, so the new day's first
            // bytes wait for a later save.
            if (dirty) snapshots.push_back(takeSnapshotLocked(at));
            today = emptyDay(name);
            todayAddresses = emptyAddresses(name);
        }
        if (bytes > 0 && countsTraffic && connection.route != Route::proxy) {
            add(today, bytes, connection, currentHourLocked(at));
            if (countsAddresses) add(todayAddresses, bytes, connection);
            dirty = true;
            if (at.secondsSince(saved) >= saveInterval) snapshots.push_back(takeSnapshotLocked(at));
        }
        if (closed) open.erase(entry);
    }
    queueFileWork(snapshots, tidyDay);
}

OpenConnections::Snapshot OpenConnections::takeSnapshotLocked(platform::Date at) {
    // Cleared when the copy is taken, not when it is written. Each snapshot holds the whole day so
    // far, so a later one also covers what an earlier one held.
    dirty = false;
    saved = at;
    Snapshot snapshot{.day = today, .clears = clears};
    if (!todayAddresses.programs.empty()) snapshot.addresses = todayAddresses;
    return snapshot;
}

void OpenConnections::queueFileWork(const std::vector<Snapshot>& snapshots, const std::optional<std::string>& tidyDay) {
    // Writes are queued ahead of the tidy pass, so a finished day's last counts are on disk before
    // the pass lists the folder.
    for (const auto& snapshot : snapshots) save(snapshot);
    if (folder && tidyDay) disk.async([this, day = *tidyDay] { tidy(day); });
}

void OpenConnections::save(Snapshot snapshot) {
    if (!folder) return;
    disk.async([this, snapshot = std::move(snapshot)] { write(snapshot, *folder); });
}

std::optional<OpenConnections::Snapshot> OpenConnections::setCounting(bool traffic, bool addresses) {
    std::lock_guard guard(lock);
    const bool countedAddresses = countsAddresses;
    if (countsTraffic && !traffic) {
        countsTraffic = false;
        countsAddresses = false;
    } else {
        countsTraffic = traffic;
        countsAddresses = traffic && addresses;
        // Going on needs address counting to have just stopped while traffic counting continues;
        // switching traffic off gets past this branch altogether. The caller must hand the
        // snapshot to `save`, because `dirty` is already false by then.
        if (countsAddresses || !countedAddresses) return std::nullopt;
    }
    if (!dirty) return std::nullopt;
    return takeSnapshotLocked(now());
}

void OpenConnections::closeAll() {
    std::optional<Snapshot> snapshot;
    {
        std::lock_guard guard(lock);
        open.clear();
        early.clear();
        if (dirty) snapshot = takeSnapshotLocked(now());
    }
    if (snapshot) save(std::move(*snapshot));
    disk.sync([] {});
}

TrafficReport OpenConnections::report() {
    std::lock_guard guard(lock);
    TrafficReport report;
    report.open.reserve(open.size());
    for (const auto& [id, connection] : open) report.open.push_back(connection);
    report.today = todayRecordLocked(todayNameLocked(now()));
    return report;
}

TrafficReport::Day OpenConnections::todayRecordLocked(const std::string& name) const {
    // Until the first report of a new day rolls it over, `today` is the old day.
    return today.day == name ? today : emptyDay(name);
}

TrafficReport::Addresses OpenConnections::todayAddressesLocked(const std::string& name) const {
    return todayAddresses.day == name ? todayAddresses : emptyAddresses(name);
}

void OpenConnections::clear() {
    {
        std::lock_guard guard(lock);
        const platform::Date at = now();
        const std::string name = todayNameLocked(at);
        today = emptyDay(name);
        todayAddresses = emptyAddresses(name);
        forgetPastLocked();
        dirty = false;
        saved = at;
        ++clears;
    }
    // Runs after `lock` is released: a queued `write` takes the lock, so waiting for the queue
    // while holding it would deadlock.
    if (folder) disk.sync([this] { removeFiles(*folder); });
}

void OpenConnections::forgetPastLocked() {
    // Dropping the caches is not enough, as a reader may be in the middle of its files. The new
    // number keeps it from storing what it read.
    ++generation;
    pastDays.reset();
    pastMonths.reset();
    pastAddresses.reset();
}

}  // namespace fenwarden
