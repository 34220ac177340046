#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "FilterExtension/Records/TrafficReport.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Data/UUID.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// The extension's one keeper of traffic statistics: the connections the
// add-on follows, today's bytes by route, local hour and program, and, with
// the address statistics on, by program, address and country. Days and
// months outlive the process as JSON files in "<filter folder>/traffic"; the
// readers put them together for the control calls.
//
// Thread rules: `lock` guards every variable field and is held only for
// in-memory work, never while a file is touched or anything outside is
// called. File work (writes, the daily tidy pass, removal) runs in order on
// the serial queue `disk`; `closeAll()` and `clear()` wait on it and must not
// be called from it. The readers run on their caller's thread beside the disk
// work: files are replaced whole, and a cache is kept only when no clear,
// tidy pass or new day came between the reading and the storing. Members
// ending in `Locked` expect `lock` held.
class OpenConnections {
public:
    // How the statistics' files get written: the filter state's writer in the
    // daemon, which also honours a hold of the filter's files.
    class Writer {
    public:
        virtual ~Writer() = default;
        // Writes the file whole and atomically; answers whether it was written.
        virtual bool writeFile(platform::ByteSpan bytes, const std::filesystem::path& url) = 0;
    };

    // A cache of what the readers read from files, good only on the day and in
    // the generation in which it was filled.
    template <typename T>
    struct Past {
        // No default member initialisers: clang 14 cannot compile reads of
        // them in a nested template. Every cache is made with all four fields.
        std::string key;  // the span's key for addresses, "" otherwise
        std::string day;
        int64_t generation;
        T value;
    };

    // What a save hands to the disk queue.
    struct Snapshot {
        TrafficReport::Day day{};
        std::optional<TrafficReport::Addresses> addresses{};  // none while no program has addresses
        int64_t clears = 0;                                     // the clears before it was taken

        bool operator==(const Snapshot&) const = default;
    };

    static constexpr size_t mostOpen = 3000;
    static constexpr size_t mostEarly = 256;
    static constexpr double earlyRouteWindow = 15;
    static constexpr double saveInterval = 120;

    // The statistics of the filter's folder, with the configuration's switches.
    static OpenConnections& shared();

    // `filterFolder` is the filter's folder (none: everything stays in memory);
    // `writer` must outlive the object. Reads today's files and makes the
    // statistics folder.
    OpenConnections(std::optional<std::filesystem::path> filterFolder, Writer& writer, bool trafficStatistics,
                    bool addressStatistics);
    // Waits for the file work queued so far.
    ~OpenConnections();
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;

    // Counting, from the add-on's hooks. `at` is now.
    void opened(TrafficReport::Connection connection, const platform::UUID& id, platform::Date at);
    // `sent` and `received` are the flow's cumulative counts; a closed report
    // ends the connection.
    void count(const platform::UUID& id, int64_t sent, int64_t received, bool closed);
    void wentDirectly(const platform::UUID& id, TrafficReport::Route route, platform::Date at);
    // Takes the configuration's switches; answers a snapshot to save when
    // counting was switched off with unsaved counts.
    std::optional<Snapshot> setCounting(bool traffic, bool addresses);
    void save(Snapshot snapshot);
    // Forgets the open connections, saves what is unsaved and waits for every
    // file work queued before.
    void closeAll();

    // The open connections and today's totals.
    TrafficReport report();
    // Today's day name.
    std::string todayName();

    // The readers of the control calls. `days` gives up to `n` (1 to 30)
    // days, oldest first, today last when anything was counted; `months` the
    // last 12 months with traffic; `addresses` the span's address record,
    // named today, every span but a single day capped per program.
    std::vector<TrafficReport::Day> days(int64_t n);
    std::vector<TrafficReport::Day> months();
    TrafficReport::Addresses addresses(const TrafficReport::Span& span);

    // Empties today's counts and removes every statistics file; returns once
    // they are gone. Open connections stay, with the counts seen so far.
    void clear();

private:
    struct EarlyRoute {
        platform::Date at;
        TrafficReport::Route route = TrafficReport::Route::secure;
    };

    // What readPastDays gives: today's record and name and the previous days.
    struct PastDays {
        TrafficReport::Day today;
        std::string name;
        std::vector<TrafficReport::Day> days;
    };

    std::string todayNameLocked(platform::Date at);
    int64_t currentHourLocked(platform::Date at);
    Snapshot takeSnapshotLocked(platform::Date at);
    void dropEarlyNotesLocked(platform::Date at);
    void dropEarliestOpenedLocked();
    // Today's records as of the day `name`: empty until the day's first report.
    TrafficReport::Day todayRecordLocked(const std::string& name) const;
    TrafficReport::Addresses todayAddressesLocked(const std::string& name) const;
    void forgetPastLocked();
    // Whether today's name and the generation are still those a reading
    // started with, so that what it read may be cached.
    bool stillCurrentLocked(const std::string& name, int64_t generation);
    int64_t currentGeneration();

    // File work on `disk`.
    enum class Fold { written, unwritten, cleared };
    void queueFileWork(const std::vector<Snapshot>& snapshots, const std::optional<std::string>& tidyDay);
    void write(const Snapshot& snapshot, const std::filesystem::path& folder);
    void tidy(const std::string& todaysName);
    // Folds the days into the month's files. A clear since `generation`
    // leaves them unwritten and ends the tidy pass.
    Fold foldMonth(const std::string& month, const std::set<std::string>& days, int64_t generation);
    static void removeFiles(const std::filesystem::path& folder);

    PastDays readPastDays();
    std::optional<TrafficReport::Day> readDay(const std::string& name) const;
    std::optional<TrafficReport::Addresses> readAddresses(const std::string& name) const;
    std::optional<TrafficReport::Day> readMonth(const std::string& name) const;
    std::optional<TrafficReport::Addresses> readMonthAddresses(const std::string& name) const;
    TrafficReport::Addresses readAddressSpan(const TrafficReport::Span& span, const std::string& todaysName);

    std::mutex lock;
    const platform::DispatchQueue disk{"fenwarden.statistics.disk"};
    const std::optional<std::filesystem::path> folder;
    Writer& writer;
    int64_t clears = 0;
    std::unordered_map<platform::UUID, TrafficReport::Connection> open;
    std::unordered_map<platform::UUID, EarlyRoute> early;
    TrafficReport::Day today;
    TrafficReport::Addresses todayAddresses;
    bool countsTraffic = false;
    bool countsAddresses = false;
    bool dirty = false;
    platform::Date saved;
    std::optional<Past<std::vector<TrafficReport::Day>>> pastDays;
    std::optional<Past<std::vector<TrafficReport::Day>>> pastMonths;
    std::optional<Past<TrafficReport::Addresses>> pastAddresses;
    int64_t generation = 0;
    std::string dayName;
    platform::Date dayEnds;
    int64_t hour = 0;
    platform::Date hourEnds;
    std::string tidied;
};

}  // namespace fenwarden
