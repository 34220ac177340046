/*
 * Answers which descriptor of a process holds a given socket, and with which token, while keeping
 * recent processes open. holding takes a process from the list or opens it, looks for the socket,
 * then checks whether the stored token still fits; ended is asked after an empty answer and reads
 * the same list. One mutex guards the list and the changing fields of its entries. /proc is read
 * outside it, so shared pointers keep an entry alive after another thread drops it.
 */
#include "Platform/Processes/OpenProcesses.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/BootTime.h"
#include "Platform/Processes/Process.h"
#include "Platform/Storage/FileDescriptor.h"

namespace platform {

// The constant fields are set at opening and read without the lock; marks, token and seen change
// later and need it.
struct OpenProcesses::Kept {
    Kept(Process process, FileDescriptor descriptors, uint64_t startTicks)
        : process(std::move(process)),
          descriptors(std::move(descriptors)),
          startTicks(startTicks),
          started(BootTime::startedMicroseconds(startTicks)) {}

    const Process process;
    const FileDescriptor descriptors;  // its "fd" folder
    const uint64_t startTicks;
    const uint64_t started;
    // Guarded by the owner's lock; no token until one of its sockets was found.
    std::optional<Marks> marks;
    Bytes token;
    std::vector<std::pair<int, uint64_t>> seen;  // the socket last read on a descriptor
};

namespace {

// The socket a descriptor holds, read from its link "socket:[123]": 0 for
// another file, empty when the link cannot be read (no such descriptor, or
// the process ended).
std::optional<uint64_t> socketOn(int descriptors, int descriptor) {
    // Zero-filled, with the last byte left out of the conversion, so the name ends in a null for
    // readlinkat.
    std::array<char, 16> name{};
    std::to_chars(name.data(), name.data() + name.size() - 1, descriptor);
    std::array<char, 64> target;
    const ssize_t read = ::readlinkat(descriptors, name.data(), target.data(), target.size());
    if (read <= 0) return std::nullopt;
    constexpr std::string_view prefix = "socket:[";
    const std::string_view link(target.data(), size_t(read));
    if (!link.starts_with(prefix) || !link.ends_with(']')) return 0;
    uint64_t inode = 0;
    const char* end = link.data() + link.size() - 1;
    const auto [stop, error] = std::from_chars(link.data() + prefix.size(), end, inode);
    // The digits must reach exactly to the closing bracket: "socket:[123]" gives 123,
    // "socket:[12x]" gives 0.
    return error == std::errc() && stop == end ? inode : 0;
}

// Descriptors noted per process, beyond which the oldest notes go.
constexpr size_t seenLimit = 64;

}  // namespace

std::optional<OpenProcesses::Held> OpenProcesses::holding(int32_t pid, uint64_t started,
                                                          std::span<const int> descriptors, uint64_t inode,
                                                          uint32_t user) {
    const auto process = kept(pid, started);
    if (!process) return std::nullopt;
    const int descriptor = holder(*process, descriptors, inode);
    // The process stays kept when no descriptor matches, so `ended` can still ask its folder.
    if (descriptor < 0) return std::nullopt;
    auto token = currentToken(*process, user);
    if (!token) {
        // Once dropped, the process counts as ended when `ended` is asked.
        forget(process);
        return std::nullopt;
    }
    return Held{process->started, std::move(*token), descriptor};
}

bool OpenProcesses::ended(int32_t pid, uint64_t started) {
    std::shared_ptr<Kept> process;
    {
        std::lock_guard guard(lock);
        const auto known = std::find_if(processes.begin(), processes.end(), [&](const auto& each) {
            return each->process.pid() == pid && each->started == started;
        });
        if (known == processes.end()) return true;
        // The copy keeps the folder open after the lock is released.
        process = *known;
    }
    // Its folder answers "no such process" once it ended; a closed
    // descriptor's link says only "no such file".
    struct stat executable {};
    return ::fstatat(process->process.folder(), "exe", &executable, 0) != 0 && errno == ESRCH;
}

int OpenProcesses::holder(Kept& process, std::span<const int> descriptors, uint64_t inode) {
    int hinted = -1;
    {
        std::lock_guard guard(lock);
        const auto seen = std::find_if(process.seen.begin(), process.seen.end(),
                                       [inode](const auto& each) { return each.second == inode; });
        if (seen != process.seen.end()) hinted = seen->first;
    }
    // A note may be stale, since the descriptor can be closed and reused; it counts only when it
    // is among those asked about and its link still names the socket.
    if (hinted >= 0 && std::find(descriptors.begin(), descriptors.end(), hinted) != descriptors.end() &&
        socketOn(process.descriptors.get(), hinted) == inode) {
        return hinted;
    }
    std::array<std::pair<int, uint64_t>, 16> read;
    size_t count = 0;
    int found = -1;
    for (int descriptor : descriptors) {
        if (descriptor == hinted) continue;
        const auto socket = socketOn(process.descriptors.get(), descriptor);
        // At most 16 links are noted, but the search goes on past them.
        if (count < read.size()) read[count++] = {descriptor, socket.value_or(0)};
        if (socket == inode) {
            found = descriptor;
            break;
        }
    }
    std::lock_guard guard(lock);
    for (const auto& [descriptor, socket] : std::span(read).first(count)) {
        std::erase_if(process.seen, [held = descriptor](const auto& each) { return each.first == held; });
        // Other sockets passed on the way are kept as hints. Looking for 200 on descriptors 7 and
        // 8 that hold 100 and 200 notes 7 with 100 and returns 8; a later search for 100 tries 7
        // first.
        if (socket != 0 && socket != inode) process.seen.emplace_back(descriptor, socket);
    }
    // Newer notes stand at the end: with 70, the first 6 go.
    if (process.seen.size() > seenLimit) process.seen.erase(process.seen.begin(), process.seen.end() - seenLimit);
    return found;
}

std::shared_ptr<OpenProcesses::Kept> OpenProcesses::kept(int32_t pid, uint64_t started) {
    const auto ofPid = [pid](const auto& each) { return each->process.pid() == pid; };
    {
        std::lock_guard guard(lock);
        const auto known = std::find_if(processes.begin(), processes.end(), ofPid);
        if (known != processes.end() && (*known)->started == started) {
            auto process = *known;
            // Moving it to the end leaves the longest unasked process in front, where the limit
            // takes it.
            processes.erase(known);
            processes.push_back(process);
            return process;
        }
    }
    // The one kept ended and its id went to another, or none is kept.
    auto opened = open(pid);
    if (!opened) return nullptr;
    std::lock_guard guard(lock);
    // Another thread may have opened the same id meanwhile; this keeps one entry per id.
    std::erase_if(processes, ofPid);
    processes.push_back(opened);
    if (processes.size() > limit) processes.erase(processes.begin());
    // The process now running under this id stays kept even when it is not the one asked for.
    return opened->started == started ? opened : nullptr;
}

std::shared_ptr<OpenProcesses::Kept> OpenProcesses::open(int32_t pid) {
    auto process = Process::open(pid);
    if (!process) return nullptr;
    // Opened through the process folder, not by id, so both belong to the same process.
    FileDescriptor descriptors(::openat(process->folder(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto stat = descriptors ? process->stat() : std::nullopt;
    if (!stat) return nullptr;
    return std::make_shared<Kept>(std::move(*process), std::move(descriptors), stat->startTicks);
}

void OpenProcesses::forget(const std::shared_ptr<Kept>& process) {
    std::lock_guard guard(lock);
    std::erase(processes, process);
}

std::optional<Bytes> OpenProcesses::currentToken(Kept& process, uint32_t user) {
    // Read before the token: a change after them shows at the next look.
    const auto marks = marksOf(process.process.folder());
    if (!marks) return std::nullopt;
    {
        std::lock_guard guard(lock);
        // Before the first reading marks is empty and equals nothing read here, so the token is
        // read.
        if (process.marks == marks && AuditToken::effectiveUserID(process.token) == user) return process.token;
    }
    uint64_t startTicks = 0;
    auto token = process.process.auditToken(&startTicks);
    if (!token || startTicks != process.startTicks) return std::nullopt;
    std::lock_guard guard(lock);
    process.marks = marks;
    process.token = *token;
    // Returned even if its effective user is not `user`; the next call then reads it again.
    return token;
}

std::optional<OpenProcesses::Marks> OpenProcesses::marksOf(int folder) {
    struct stat owner {};
    if (::fstat(folder, &owner) != 0) return std::nullopt;
    Marks marks{.owner = owner.st_uid, .group = owner.st_gid};
    // Kernel threads have no executable.
    struct stat executable {};
    if (::fstatat(folder, "exe", &executable, 0) == 0) {
        marks.hasExecutable = true;
        marks.device = executable.st_dev;
        marks.inode = executable.st_ino;
    }
    return marks;
}

}  // namespace platform
