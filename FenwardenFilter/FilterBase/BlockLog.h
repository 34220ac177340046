#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenRules/Events/FilterEvent.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// The filter's blocked connections on disk: one file per local calendar day
// ("<folder>/YYYY-MM-DD.jsonl", one event per line), kept for `days` days.
// Events arrive one at a time from the filter's threads; repeats are merged
// in memory and written in batches, at most `flushDelay` seconds after the
// first waiting event or at once when `flushAt` are waiting.
//
// Every field lives on `queue()`. `append` and `clear` return at once;
// `records`, `latest` and `today` wait for the queue and must not be called
// on it. `flush` and `closeFile` must run on it. Nothing here logs or fails to
// its caller: file errors drop what they cannot write.
class BlockLog : public std::enable_shared_from_this<BlockLog> {
public:
    static constexpr int days = 30;
    static constexpr int64_t mostPerDay = int64_t(8) << 20;
    static constexpr size_t mostWaiting = 5000;
    static constexpr size_t droppedWhenFull = 1250;
    static constexpr size_t flushAt = 200;
    static constexpr double flushDelay = 5.0;
    static constexpr int64_t latestTail = 65536;
    static constexpr double mergeWindow = 60;

    // Without a folder nothing is stored on disk. The log attaches itself to
    // `files` (when given): while its files are held aside for a removal,
    // flushes keep their events until the files are back.
    static std::shared_ptr<BlockLog> make(std::optional<std::filesystem::path> folder,
                                          std::shared_ptr<StateFolder> files);
    // The "log" folder of the state folder.
    static BlockLog& shared();

    ~BlockLog();
    BlockLog(const BlockLog&) = delete;
    BlockLog& operator=(const BlockLog&) = delete;

    void append(FilterEvent event);
    // Newest first, at most `limit` (a limit below 1 gives none).
    std::vector<FilterEvent> records(int64_t limit);
    // Oldest first, at most `limit`, from the last `latestTail` bytes of each
    // day file.
    std::vector<FilterEvent> latest(int64_t limit);
    // Today's blocked connections, leaving out the extension's own programs.
    int64_t today();
    // Forgets every event and removes everything in the folder.
    void clear();

    const platform::DispatchQueue& queue() const { return workQueue; }
    void flush();
    void closeFile();

    // The local calendar day of a date, "YYYY-MM-DD".
    static std::string dayName(platform::Date date);
    // Whether `event` repeats the waiting `entry` of day `day`.
    static bool isRepeat(const FilterEvent& entry, const FilterEvent& event, const std::string& day);
    // Events in order, each run of repeats less than `mergeWindow` apart made
    // one; the result is ordered by time.
    static std::vector<FilterEvent> merged(const std::vector<FilterEvent>& events);

private:
    BlockLog(std::optional<std::filesystem::path> folder, std::shared_ptr<StateFolder> files);
    StateFolder::BlockLogHooks hooksForHolds();

    void appendOnQueue(FilterEvent event);
    void scheduleFlush();
    void writeWaiting();
    void writeDay(const std::string& day, const std::vector<FilterEvent>& events);
    void openDay(const std::string& day);
    void trim(const std::filesystem::path& file);
    void prune();
    std::vector<FilterEvent> read(int64_t limit, int64_t tail);
    int64_t countOnQueue();
    void clearOnQueue();
    std::filesystem::path dayFile(const std::string& day) const;

    const platform::DispatchQueue workQueue{"block-log"};
    const std::optional<std::filesystem::path> folder;
    const std::shared_ptr<StateFolder> files;

    int handle = -1;
    std::string handleDay;
    int64_t handleSize = 0;
    // The next write starts with a line feed: the open file ends in a line
    // that a crash or a failed write cut short.
    bool handleEndsMidLine = false;
    std::string pruned;
    std::string countDay;
    int64_t count = 0;
    std::vector<FilterEvent> waiting;
};

}  // namespace fenwarden
