/*
 * Reads facts about processes from /proc. A Process holds its /proc folder open and reads stat,
 * status, links and texts relative to it, so after the process ends these reads fail instead of
 * answering for a later one with the same id; statOf goes by id and lacks that tie. auditToken
 * joins stat, status and executable into one token and checks that no exec came between.
 * ProcessListing walks /proc in full with all, then newer continues from the place and the last
 * given id remembered there.
 */
#include "Platform/Processes/Process.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/BootTime.h"
#include "Platform/Storage/Files.h"

namespace platform {

namespace {

// Tries to read a consistent token when the process execs meanwhile.
constexpr int tokenAttempts = 3;

// Takes the whole text or nothing: "12" gives 12, while "self", "12a" and an empty text give none.
// A minus sign is accepted, so readRange checks the sign itself.
std::optional<int> decimal(std::string_view text) {
    int value = 0;
    const auto end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

std::optional<std::string> readAll(int fd, size_t limit) {
    std::string text;
    std::array<char, 4096> buffer;
    // A text of exactly `limit` bytes is returned once the next read finds the end; a longer one
    // gives none rather than a cut text.
    while (text.size() <= limit) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return text;
        text.append(buffer.data(), size_t(got));
    }
    return std::nullopt;
}

std::optional<std::string> linkTarget(int folder, const char* name) {
    std::array<char, 4096> buffer;
    const ssize_t length = ::readlinkat(folder, name, buffer.data(), buffer.size());
    // readlinkat cuts a long target without an error, so a full buffer counts as cut.
    if (length <= 0 || size_t(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), size_t(length));
}

// FNV-1a over the bytes of the three numbers, folded to 32 bits.
uint32_t digest(std::initializer_list<uint64_t> values) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (uint64_t value : values) {
        for (int byte = 0; byte < 8; ++byte) {
            hash ^= (value >> (8 * byte)) & 0xff;
            hash *= 0x100000001b3ULL;
        }
    }
    return uint32_t(hash ^ (hash >> 32));
}


}  // namespace

std::optional<Process> Process::open(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    FileDescriptor folder(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    return Process(pid, std::move(folder));
}

std::optional<ProcessStat> Process::statOf(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::array<char, 32> path;
    std::snprintf(path.data(), path.size(), "/proc/%d/stat", static_cast<int>(pid));
    FileDescriptor file(::open(path.data(), O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    // A stat line is a few hundred bytes; a name with line breaks stays far below this.
    std::array<char, 1024> line;
    ssize_t got;
    do {
        got = ::read(file.get(), line.data(), line.size());
    } while (got < 0 && errno == EINTR);
    // A full buffer may hold only part of the line, so it is refused rather than parsed.
    if (got <= 0 || size_t(got) == line.size()) return std::nullopt;
    return ProcessStat::parse(std::string_view(line.data(), size_t(got)));
}

std::vector<int32_t> Process::allIDs() { return ProcessListing().all(); }

namespace {

std::optional<int32_t> lastGivenID() {
    FileDescriptor file(::open("/proc/sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC));
    const auto text = file ? readAll(file.get(), 32) : std::nullopt;
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    return decimal(std::string_view(*text).substr(0, text->size() - 1));
}

}  // namespace

ProcessListing::ProcessListing() : folder(::opendir("/proc")) {}

ProcessListing::~ProcessListing() {
    if (folder) ::closedir(folder);
}

std::vector<int32_t> ProcessListing::all() {
    if (!folder) return {};
    // Read before the listing: a process started during it normally gets a later id, which the
    // next newer looks for again; the same id can thus be returned twice.
    lastGiven = lastGivenID();
    ::rewinddir(folder);
    resumeAt = 0;
    std::vector<int32_t> ids;
    readRange(0, std::numeric_limits<int32_t>::max(), ids);
    return ids;
}

std::vector<int32_t> ProcessListing::newer() {
    const auto given = lastGivenID();
    // Without both ids there is no range to read, so the answer is the full list, known processes
    // included.
    if (!folder || !given || !lastGiven) return all();
    std::vector<int32_t> ids;
    const int32_t before = *std::exchange(lastGiven, given);
    if (*given == before) return ids;
    ::seekdir(folder, resumeAt);
    // Ids are given in rising order and start again low. From 500 to 503 the range is 501 to 503;
    // from 32000 to 400 it is all above 32000, then 1 to 400.
    const bool wrapped = *given < before;
    readRange(before, wrapped ? std::numeric_limits<int32_t>::max() : *given, ids);
    if (wrapped) {
        ::rewinddir(folder);
        resumeAt = 0;
        readRange(0, *given, ids);
    }
    return ids;
}

// Collects ids above `above` and up to `upTo` from the folder's current position, relying on /proc
// listing processes by rising id.
void ProcessListing::readRange(int32_t above, int32_t upTo, std::vector<int32_t>& ids) {
    for (long at = ::telldir(folder); const dirent* entry = ::readdir(folder); at = ::telldir(folder)) {
        const auto pid = decimal(entry->d_name);
        if (!pid || *pid <= 0) continue;
        if (*pid > upTo) return;
        if (*pid > above) ids.push_back(*pid);
        // Marks the place before the entry, so the next seek reads it again and `above` filters it
        // out. Ids past lastGiven do not move it, or newer could start beyond ids it still has to
        // report.
        if (!lastGiven || *pid <= *lastGiven) resumeAt = at;
    }
}

std::optional<std::string> Process::readText(const char* name, size_t limit) const {
    FileDescriptor file(::openat(folder(), name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    return readAll(file.get(), limit);
}

std::optional<ProcessStat> Process::stat() const {
    const auto line = readText("stat");
    return line ? ProcessStat::parse(*line) : std::nullopt;
}

std::optional<ProcessStatus> Process::status() const {
    const auto text = readText("status");
    return text ? ProcessStatus::parse(*text) : std::nullopt;
}

std::optional<uint64_t> Process::started() const {
    const auto facts = stat();
    if (!facts) return std::nullopt;
    return BootTime::startedMicroseconds(facts->startTicks);
}

FileDescriptor Process::openExecutable() const {
    // The flags keep the open from waiting on a special file or taking a terminal as its own; the
    // check below lets only a regular file through.
    FileDescriptor executable(::openat(folder(), "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat status {};
    if (!executable || ::fstat(executable.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
    return executable;
}

std::optional<std::string> Process::executablePath() const { return linkTarget(folder(), "exe"); }

std::optional<struct stat> Process::executableStatus() const {
    struct stat status {};
    if (::fstatat(folder(), "exe", &status, 0) != 0) return std::nullopt;
    return status;
}

uint32_t Process::version(uint64_t startTicks, dev_t device, ino_t inode) {
    // An exec keeps the id and start ticks but usually changes the file, so the executable's
    // device and inode are part of the digest.
    return digest({startTicks, uint64_t(device), uint64_t(inode)});
}

uint32_t Process::version(uint64_t startTicks, const struct stat& executable) {
    return version(startTicks, executable.st_dev, executable.st_ino);
}

std::optional<Bytes> Process::auditToken(uint64_t* startTicks) const {
    // The executable is looked at before and after stat and status: if it differs, an exec fell
    // between and the facts may mix two programs. Then everything is read again, in three tries at
    // most.
    for (int attempt = 0; attempt < tokenAttempts; ++attempt) {
        // Kernel threads have no executable; they still have a token.
        const auto before = executableStatus();
        const auto facts = stat();
        const auto ids = status();
        if (!facts || !ids) return std::nullopt;
        const auto after = executableStatus();
        if (before.has_value() != after.has_value() || (before && !sameFile(*before, *after))) continue;
        const uint32_t processVersion = before ? version(facts->startTicks, *before) : version(facts->startTicks, 0, 0);
        // Set only together with a token; a failed call leaves the caller's value as it was.
        if (startTicks) *startTicks = facts->startTicks;
        return AuditToken::make(AuditToken::Words{.effectiveUserID = ids->effectiveUser,
                                                  .effectiveGroupID = ids->effectiveGroup,
                                                  .realUserID = ids->realUser,
                                                  .realGroupID = ids->realGroup,
                                                  .processID = id,
                                                  .processIDVersion = processVersion});
    }
    return std::nullopt;
}

std::optional<uint32_t> Process::version() const {
    const auto facts = stat();
    if (!facts) return std::nullopt;
    const auto executable = executableStatus();
    return executable ? version(facts->startTicks, *executable) : version(facts->startTicks, 0, 0);
}

std::vector<std::pair<int, std::string>> Process::descriptorLinks() const {
    std::vector<std::pair<int, std::string>> links;
    const int descriptors = ::openat(folder(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptors < 0) return links;
    DIR* listing = ::fdopendir(descriptors);
    // fdopendir takes over the descriptor, so closedir closes it; only on failure is it closed by
    // hand.
    if (!listing) {
        ::close(descriptors);
        return links;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const auto number = decimal(entry->d_name);
        if (!number) continue;
        // A descriptor closed since it was listed has no link and is left out.
        if (auto target = linkTarget(descriptors, entry->d_name)) links.emplace_back(*number, std::move(*target));
    }
    ::closedir(listing);
    std::sort(links.begin(), links.end());
    return links;
}

std::optional<std::string> Process::descriptorLink(int descriptor) const {
    return linkTarget(folder(), ("fd/" + std::to_string(descriptor)).c_str());
}

std::optional<std::string> Process::descriptorInfo(int descriptor) const {
    return readText(("fdinfo/" + std::to_string(descriptor)).c_str());
}

}  // namespace platform
