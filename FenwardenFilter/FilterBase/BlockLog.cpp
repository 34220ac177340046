#include "FenwardenFilter/FilterBase/BlockLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view dayFileSuffix = ".jsonl";
constexpr size_t unlimited = std::numeric_limits<size_t>::max();

// One record on one line: the compact writer puts no line break inside and
// replaces text that is not UTF-8, so encoding cannot fail.
std::string encodeLine(const FilterEvent& event) { return platform::compactJSON(nlohmann::ordered_json(event)); }

std::optional<FilterEvent> decodeLine(std::string_view line) {
    auto json = platform::parseJSON(line);
    if (!json) return std::nullopt;
    return FilterEvent::fromJSON(*json);
}

// The events of the non-empty lines of `text`; lines that are no event are
// skipped. With `firstMayBeCut`, the first line is dropped.
std::vector<FilterEvent> decodeLines(std::string_view text, bool firstMayBeCut) {
    std::vector<FilterEvent> events;
    bool first = true;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.empty()) continue;
        if (std::exchange(first, false) && firstMayBeCut) continue;
        if (auto event = decodeLine(line)) events.push_back(std::move(*event));
    }
    return events;
}

// The bytes from `tail` before the end (0: the whole file) to the end.
struct FileTail {
    std::string bytes;
    bool cut = false;  // the bytes start after the file's start
};

std::optional<FileTail> readTail(const fs::path& file, int64_t tail) {
    const int handle = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) return std::nullopt;
    off_t size = ::lseek(handle, 0, SEEK_END);
    if (size < 0) size = 0;
    const off_t start = tail > 0 && size > tail ? size - tail : 0;
    FileTail result;
    result.cut = start != 0;
    bool complete = ::lseek(handle, start, SEEK_SET) >= 0;
    char chunk[65536];
    while (complete) {
        const ssize_t got = ::read(handle, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) complete = false;
        if (got <= 0) break;
        result.bytes.append(chunk, size_t(got));
    }
    ::close(handle);
    if (!complete) return std::nullopt;
    return result;
}

bool isDayFile(const std::string& name) {
    return name.size() >= dayFileSuffix.size() &&
           name.compare(name.size() - dayFileSuffix.size(), dayFileSuffix.size(), dayFileSuffix) == 0;
}

// Entry names of the folder; empty when it cannot be listed.
std::optional<std::vector<std::string>> entryNames(const fs::path& folder) {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator list(folder, error); !error && list != fs::directory_iterator();
         list.increment(error)) {
        names.push_back(list->path().filename().string());
    }
    if (error) return std::nullopt;
    return names;
}

// The local calendar day `days` before the day of `date`, counted in days of
// the calendar rather than in 86,400-second steps.
std::optional<std::string> dayNameDaysBefore(platform::Date date, int days) {
    const time_t seconds = static_cast<time_t>(std::floor(date.unixTime()));
    tm local{};
    if (!localtime_r(&seconds, &local)) return std::nullopt;
    local.tm_mday -= days;
    local.tm_hour = 12;  // midday: no change of clocks moves it to another day
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    const time_t earlier = mktime(&local);
    if (earlier == time_t(-1)) return std::nullopt;
    return BlockLog::dayName(platform::Date::fromUnix(double(earlier)));
}

}  // namespace

std::shared_ptr<BlockLog> BlockLog::make(std::optional<fs::path> folder, std::shared_ptr<StateFolder> files) {
    std::shared_ptr<BlockLog> log(new BlockLog(std::move(folder), files));
    if (files) files->attachBlockLog(log->hooksForHolds());
    return log;
}

BlockLog& BlockLog::shared() {
    // Never freed: events are appended until the process ends. The static
    // holds the owner itself, so a leak check sees the instance reachable.
    static const auto* const instance = [] {
        StateFolder& files = StateFolder::shared();
        std::optional<fs::path> folder;
        if (files.folderURL()) folder = *files.folderURL() / "log";
        return new std::shared_ptr<BlockLog>(make(folder, files.shared_from_this()));
    }();
    return **instance;
}

BlockLog::BlockLog(std::optional<fs::path> folder, std::shared_ptr<StateFolder> files)
    : folder(std::move(folder)), files(std::move(files)) {
    if (!this->folder) return;
    StateFolder::makeFolder(*this->folder);
    StateFolder::keepOutOfBackups(*this->folder);
}

BlockLog::~BlockLog() {
    if (handle >= 0) ::close(handle);
}

StateFolder::BlockLogHooks BlockLog::hooksForHolds() {
    std::weak_ptr<BlockLog> weak = weak_from_this();
    auto closeFile = [weak] {
        if (auto log = weak.lock()) log->workQueue.sync([&log] { log->closeFile(); });
    };
    // The day file is reopened before writing: a flush that ran between the
    // hold's close and its taking of the files may have opened the file that
    // the hold then removed.
    auto flushLater = [weak] {
        if (auto log = weak.lock()) {
            log->workQueue.async([weak] {
                if (auto log = weak.lock()) {
                    log->closeFile();
                    log->flush();
                }
            });
        }
    };
    return {closeFile, flushLater};
}

fs::path BlockLog::dayFile(const std::string& day) const { return *folder / (day + std::string(dayFileSuffix)); }

std::string BlockLog::dayName(platform::Date date) {
    const double seconds = std::floor(date.unixTime());
    tm local{};
    bool known = false;
    if (std::isfinite(seconds) && seconds >= double(std::numeric_limits<time_t>::min()) &&
        seconds <= double(std::numeric_limits<time_t>::max())) {
        const time_t unixSeconds = static_cast<time_t>(seconds);
        known = localtime_r(&unixSeconds, &local) != nullptr;
    }
    char text[48];
    if (known) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", 0, 0, 0);
    }
    return text;
}

bool BlockLog::isRepeat(const FilterEvent& entry, const FilterEvent& event, const std::string& day) {
    // Cheapest and most telling comparisons first, nothing built for them: a
    // full waiting list is searched on every append.
    return entry.target() == event.target() && entry.app == event.app && entry.why() == event.why() &&
           dayName(entry.time) == day;
}

std::vector<FilterEvent> BlockLog::merged(const std::vector<FilterEvent>& events) {
    // Repeats are found by the three fields, each with its length, never a
    // text merely joined from them: an app path with a blank would make two
    // events look alike.
    const auto repeatKey = [](const FilterEvent& event) {
        std::string key;
        for (const std::string& field : {std::string(event.target()), event.app.value_or(""), event.why()}) {
            key += std::to_string(field.size());
            key += ':';
            key += field;
        }
        return key;
    };
    std::vector<FilterEvent> output;
    std::unordered_map<std::string, size_t> positions;
    positions.reserve(events.size());
    for (const auto& event : events) {
        std::string key = repeatKey(event);
        auto found = positions.find(key);
        if (found != positions.end() && event.time.secondsSince(output[found->second].time) < mergeWindow) {
            FilterEvent& entry = output[found->second];
            entry.time = event.time;
            entry.count += event.count;
            continue;
        }
        positions[std::move(key)] = output.size();
        output.push_back(event);
    }
    std::stable_sort(output.begin(), output.end(),
                     [](const FilterEvent& a, const FilterEvent& b) { return a.time < b.time; });
    return output;
}

void BlockLog::append(FilterEvent event) {
    workQueue.async([weak = weak_from_this(), event = std::move(event)]() mutable {
        if (auto log = weak.lock()) log->appendOnQueue(std::move(event));
    });
}

void BlockLog::appendOnQueue(FilterEvent event) {
    const std::string day = dayName(event.time);
    if (day == countDay && !event.own.value_or(false)) count += event.count;
    auto repeat = std::find_if(waiting.rbegin(), waiting.rend(),
                               [&](const FilterEvent& entry) { return isRepeat(entry, event, day); });
    if (repeat != waiting.rend()) {
        repeat->count += event.count;
        repeat->time = event.time;
    } else {
        if (waiting.size() >= mostWaiting) waiting.erase(waiting.begin(), waiting.begin() + droppedWhenFull);
        waiting.push_back(std::move(event));
    }
    if (waiting.size() == 1) scheduleFlush();
    if (waiting.size() >= flushAt) flush();
}

void BlockLog::scheduleFlush() {
    workQueue.asyncAfter(flushDelay, [weak = weak_from_this()] {
        if (auto log = weak.lock()) log->flush();
    });
}

void BlockLog::flush() {
    if (waiting.empty()) return;
    if (!folder) {
        waiting.clear();
        return;
    }
    // A hold that starts meanwhile waits for the write and takes the day
    // file with it; during a hold the events wait for the return.
    if (files) {
        files->unlessHeld([this] { writeWaiting(); });
    } else {
        writeWaiting();
    }
}

void BlockLog::writeWaiting() {
    std::map<std::string, std::vector<FilterEvent>> byDay;  // day names sort in date order
    for (auto& event : std::exchange(waiting, {})) byDay[dayName(event.time)].push_back(std::move(event));
    for (const auto& [day, events] : byDay) {
        writeDay(day, events);
        if (pruned != day) {
            prune();
            pruned = day;
        }
    }
}

void BlockLog::writeDay(const std::string& day, const std::vector<FilterEvent>& events) {
    std::string buffer;
    for (const auto& event : events) {
        buffer += encodeLine(event);
        buffer += '\n';
    }
    if (day != handleDay) openDay(day);
    if (handle < 0) return;
    if (handleEndsMidLine) buffer.insert(buffer.begin(), '\n');
    if (!platform::writeAll(handle, platform::asBytes(buffer))) {
        // A cut record left at the end would fuse with the next one; without
        // the truncation, reopening learns the size and ends the cut line.
        if (::ftruncate(handle, off_t(handleSize)) != 0) closeFile();
        return;
    }
    handleEndsMidLine = false;
    handleSize += int64_t(buffer.size());
    if (handleSize > mostPerDay) trim(dayFile(day));
}

void BlockLog::openDay(const std::string& day) {
    closeFile();
    handle = ::open(dayFile(day).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    handleDay = day;
    handleSize = 0;
    handleEndsMidLine = false;
    if (handle < 0) return;
    const off_t end = ::lseek(handle, 0, SEEK_END);
    if (end <= 0) return;
    handleSize = end;
    char last = '\n';
    handleEndsMidLine = ::pread(handle, &last, 1, end - 1) == 1 && last != '\n';
}

void BlockLog::closeFile() {
    if (handle >= 0) ::close(handle);
    handle = -1;
    handleDay.clear();
}

void BlockLog::trim(const fs::path& file) {
    closeFile();
    auto bytes = platform::readFile(file, unlimited);
    if (!bytes) return;
    const size_t half = size_t(mostPerDay / 2);
    if (bytes->size() <= half) return;
    const auto lineFeed = std::find(bytes->begin() + std::ptrdiff_t(bytes->size() - half - 1), bytes->end(), '\n');
    if (lineFeed == bytes->end()) return;
    platform::writeFileAtomically(file, platform::ByteSpan(&*lineFeed + 1, size_t(bytes->end() - lineFeed - 1)));
}

void BlockLog::prune() {
    if (!folder) return;
    auto names = entryNames(*folder);
    if (!names) return;
    auto oldestKept = dayNameDaysBefore(platform::Clock::current().now(), days);
    if (!oldestKept) return;
    for (const auto& name : *names) {
        if (!isDayFile(name) || name.substr(0, 10) >= *oldestKept) continue;
        std::error_code ignored;
        fs::remove(*folder / name, ignored);
    }
}

std::vector<FilterEvent> BlockLog::records(int64_t limit) {
    auto events = workQueue.sync([&] { return read(std::max<int64_t>(limit, 0), 0); });
    std::reverse(events.begin(), events.end());
    return events;
}

std::vector<FilterEvent> BlockLog::latest(int64_t limit) {
    return workQueue.sync([&] { return read(std::max<int64_t>(limit, 0), latestTail); });
}

std::vector<FilterEvent> BlockLog::read(int64_t limit, int64_t tail) {
    flush();
    if (!folder) return {};
    auto names = entryNames(*folder);
    if (!names) return {};
    std::erase_if(*names, [](const std::string& name) { return !isDayFile(name); });
    std::sort(names->begin(), names->end());
    // The merged events of the files read so far, newest files last. Each
    // file's events go before them and the whole is merged again, so a run of
    // repeats is cut where the merged entries say, not where the raw lines do.
    std::vector<FilterEvent> events;
    for (auto name = names->rbegin(); name != names->rend(); ++name) {
        auto bytes = readTail(*folder / *name, tail);
        if (!bytes) continue;
        auto older = decodeLines(bytes->bytes, bytes->cut);
        older.insert(older.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
        events = merged(older);
        if (int64_t(events.size()) >= limit) break;
    }
    auto result = merged(events);
    if (int64_t(result.size()) > limit) result.erase(result.begin(), result.end() - limit);
    return result;
}

int64_t BlockLog::today() {
    return workQueue.sync([&] { return countOnQueue(); });
}

int64_t BlockLog::countOnQueue() {
    const std::string day = dayName(platform::Clock::current().now());
    if (day == countDay) return count;
    flush();
    countDay = day;
    count = 0;
    if (!folder) return count;
    auto text = platform::readTextFile(dayFile(day), unlimited);
    if (!text) return count;
    for (const auto& event : decodeLines(*text, false)) {
        if (!event.own.value_or(false)) count += event.count;
    }
    return count;
}

void BlockLog::clear() {
    workQueue.async([weak = weak_from_this()] {
        if (auto log = weak.lock()) log->clearOnQueue();
    });
}

void BlockLog::clearOnQueue() {
    waiting.clear();
    closeFile();
    countDay = dayName(platform::Clock::current().now());
    count = 0;
    if (!folder) return;
    auto names = entryNames(*folder);
    if (!names) return;
    for (const auto& name : *names) {
        std::error_code ignored;
        fs::remove_all(*folder / name, ignored);
    }
}

}  // namespace fenwarden
