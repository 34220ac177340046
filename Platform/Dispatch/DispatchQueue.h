#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace platform {

class DispatchWorkItem;

namespace detail {
class QueueCore;
}

// A queue of work. Named queues are serial: their work runs one item at a time,
// in the order it was queued, on threads of a shared pool (never on the caller's
// thread for `async`). `global()` is concurrent with a bounded number of
// workers. `main()` is run by whichever loop owns the main thread.
//
// A `DispatchQueue` is a handle: copies refer to the same queue, and queued work
// keeps the queue alive. Every method may be called from any thread.
//
// Invariants:
// - Work never runs under a lock of the dispatch layer, and `async` never runs
//   work on the caller's stack, so a caller may hold its own lock while queuing.
// - `sync` onto a serial queue that the calling thread is already running work
//   of (directly or through a chain of `sync` calls) is a programming error: the
//   process stops with a message naming the queue instead of deadlocking.
// - Delays are measured on `Clock::current()`'s uptime; under a `ManualClock`
//   delayed work runs only when the test advances the clock.
class DispatchQueue {
public:
    // A new serial queue. Labels are short lower-case words ("block-log").
    explicit DispatchQueue(std::string label);

    // Run by the loop that owns the main thread: `runMain()` in the daemon, the
    // toolkit's event loop in the application, a thread of `ManualTimeScope` in tests.
    static DispatchQueue& main();
    // The shared concurrent pool for blocking or long work; its work may run in parallel.
    static DispatchQueue& global();

    const std::string& label() const;

    void async(std::function<void()> work) const;
    void async(const DispatchWorkItem& item) const;

    // Runs `work` after `seconds` on the current clock; zero or negative delays
    // queue it at once. An infinite delay never runs it.
    void asyncAfter(double seconds, std::function<void()> work) const;
    void asyncAfter(double seconds, const DispatchWorkItem& item) const;

    // Runs `work` on the calling thread while holding the queue (after the work
    // queued before it), and returns a copy of its result.
    template <typename Work>
    std::decay_t<std::invoke_result_t<Work&>> sync(Work&& work) const {
        using Result = std::decay_t<std::invoke_result_t<Work&>>;
        if constexpr (std::is_void_v<Result>) {
            runSync([&work] { work(); });
        } else {
            std::optional<Result> result;
            runSync([&work, &result] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    // True while the calling thread runs work of this queue, including work it
    // runs through `sync` from inside; for `main()`, also anywhere on the thread
    // that owns the main loop.
    bool isCurrent() const;

    bool operator==(const DispatchQueue& other) const { return core == other.core; }

    // The loop that owns the main thread. `requestDrain()` may be called from any
    // thread, under dispatch locks: it must only arrange for `drainMain()` to be
    // called soon on the executor's own thread, and must not call it itself.
    class MainExecutor {
    public:
        virtual ~MainExecutor() = default;
        virtual void requestDrain() = 0;
    };

    // Makes `executor` run the main queue, with the calling thread as the main
    // thread; nullptr detaches the current one. Main work queued while no
    // executor is set waits for the next one.
    static void setMainExecutor(MainExecutor* executor);
    // Runs the main queue's waiting work; called by the executor on its thread.
    // Does nothing on any other thread.
    static void drainMain();
    // Makes the calling thread the main thread and runs the main queue forever.
    [[noreturn]] static void runMain();

private:
    explicit DispatchQueue(std::shared_ptr<detail::QueueCore> core);
    void runSync(const std::function<void()>& work) const;

    std::shared_ptr<detail::QueueCore> core;
};

}  // namespace platform
