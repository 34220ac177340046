#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform::detail {

// One thread that waits on sockets (epoll) and tells their owners when they
// are ready. The control layer's loop is `shared()`; a facility whose sockets
// must not delay the control sockets makes a loop of its own. Loops are never
// freed.
//
// Registrations, changes and removals all run on the loop's thread, in the
// order they were asked for, so a descriptor is never closed while the loop
// may still report on it, and a report never reaches the owner of an earlier
// descriptor with the same number.
//
// A loop that finds no descriptor for its epoll set or wake-up (the process
// or the system ran out) ends nothing: it logs that once and tries again
// every second, and the work asked of it meanwhile waits and runs in order
// once it starts.
class IOLoop {
public:
    class Watcher {
    public:
        virtual ~Watcher() = default;
        // On the loop's thread; `events` are epoll's.
        virtual void onReady(uint32_t events) = 0;
    };

    static IOLoop& shared();
    // A loop with a thread of its own; keep it for the life of the process.
    IOLoop();

    // Watches `fd` for `events` until `close`; the loop holds the watcher
    // meanwhile. Answers a key for the later calls.
    uint64_t watch(int fd, uint32_t events, std::shared_ptr<Watcher> watcher);
    // The same with a function for a watcher that needs no object of its own.
    uint64_t watch(int fd, uint32_t events, std::function<void(uint32_t events)> ready);
    // Changes the events of a watched descriptor; none pauses it until events
    // are asked for again (or `close`).
    void change(uint64_t key, uint32_t events);
    // Stops watching, releases the watcher and closes the descriptor; `then`
    // runs on the loop's thread right before the descriptor is closed.
    void close(uint64_t key, std::function<void()> then = nullptr);

    // Runs `work` on the loop's thread.
    void post(std::function<void()> work);

    bool isCurrent() const;
    // False while the loop waits for descriptors to start.
    bool isRunning() const;

    struct State;

private:
    std::unique_ptr<State> state;
};

}  // namespace platform::detail
