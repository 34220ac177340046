#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <sys/types.h>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// One process pinned by a pidfd, and the notice of its exit. The pidfd names
// the process it was opened for even after its id is reused, so questions
// asked through it are never answered by a newcomer.
//
//     auto source = ProcessExitSource::open(pid);   // first pin the process
//     if (source && isWanted(pid, source->descriptor()) && source->alive())
//         source->arm(queue, [] { ... });           // runs once, on `queue`
class ProcessExitSource : public std::enable_shared_from_this<ProcessExitSource> {
public:
    // Empty when no process has the id, or the kernel refuses pidfds; then
    // `error` (when given) holds the errno.
    static std::shared_ptr<ProcessExitSource> open(pid_t pid, int* error = nullptr);
    // Opens and arms in one step, for callers that need no question asked
    // in between. A process already gone is told at once (and nothing is
    // returned); empty also when it cannot be watched for another reason.
    static std::shared_ptr<ProcessExitSource> make(pid_t pid, DispatchQueue queue, std::function<void()> exited);
    ~ProcessExitSource();
    ProcessExitSource(const ProcessExitSource&) = delete;
    ProcessExitSource& operator=(const ProcessExitSource&) = delete;

    pid_t pid() const { return process; }
    // The pidfd, open until `cancel` or the notice.
    int descriptor() const { return fd; }
    // False once the process has ended: a signal 0 sent through the pidfd
    // finds no process, or it has exited and waits to be reaped. Ask before
    // `arm`.
    bool alive() const;

    // Runs `ended` once on `queue` when the process ends, also when it ended
    // before. Call at most once.
    void arm(DispatchQueue queue, std::function<void()> ended);
    // Nothing more is told after it returns, unless the notice already runs.
    void cancel();

private:
    ProcessExitSource(pid_t pid, int fd) : process(pid), fd(fd) {}
    void fire();
    void stopWatching();

    const pid_t process;
    const int fd;
    std::atomic<uint64_t> loopKey{0};
    std::atomic<bool> done{false};
    std::function<void()> notice;  // set once by `arm`, before the loop may call `fire`
};

}  // namespace platform
