#include "Platform/Control/IOLoop.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Support/Fatal.h"

namespace platform::detail {

namespace {

// The key of the loop's own wake-up descriptor.
constexpr uint64_t wakeKey = 0;
// Seconds between tries to start a loop that found no descriptors.
constexpr double startRetry = 1.0;

const Logger& ioLog() {
    static const Logger* const log = new Logger("tech.tavrin.fenwarden", "io");
    return *log;
}

struct Registration {
    int fd = -1;
    uint32_t events = 0;  // none: not in the epoll set
    std::shared_ptr<IOLoop::Watcher> watcher;
};

}  // namespace

struct IOLoop::State {
    int epoll = -1;
    int wake = -1;
    std::thread::id thread;  // guarded by mutex; set once, when the loop starts

    std::mutex mutex;
    std::vector<std::function<void()>> posted;  // guarded by mutex
    uint64_t lastKey = wakeKey;                  // guarded by mutex
    bool started = false;                        // guarded by mutex
    bool retryScheduled = false;                 // guarded by mutex
    bool shortageLogged = false;                 // guarded by mutex

    // Loop thread only.
    std::map<uint64_t, Registration> registrations;

    void run() {
        std::vector<epoll_event> events(64);
        while (true) {
            int count = ::epoll_wait(epoll, events.data(), int(events.size()), -1);
            if (count < 0) {
                if (errno == EINTR) continue;
                fatalError("IOLoop: epoll_wait failed");
            }
            for (int index = 0; index < count; ++index) dispatch(events[index]);
        }
    }

    void dispatch(const epoll_event& event) {
        // epoll_event is packed: its fields are copied out, never bound to a
        // reference, which would be misaligned.
        const uint64_t key = event.data.u64;
        const uint32_t ready = event.events;
        if (key == wakeKey) {
            runPosted();
            return;
        }
        auto found = registrations.find(key);
        if (found == registrations.end()) return;  // closed earlier in this batch
        auto watcher = found->second.watcher;
        watcher->onReady(ready);
    }

    void runPosted() {
        uint64_t count = 0;
        [[maybe_unused]] auto ignored = ::read(wake, &count, sizeof count);
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(mutex);
            work.swap(posted);
        }
        for (auto& item : work) item();
    }

    // Work waits in `posted` until the loop runs: without descriptors for
    // it, the loop tries again later instead of ending the process.
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex);
            posted.push_back(std::move(work));
            if (!started && !startLocked()) return;
        }
        wakeUp();
    }

    void wakeUp() const {
        uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wake, &one, sizeof one);
    }

    // True once the loop's thread runs; otherwise logs the first failure of
    // a shortage and schedules another try.
    bool startLocked() {
        const int madeEpoll = ::epoll_create1(EPOLL_CLOEXEC);
        const int madeWake = madeEpoll < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        std::string failure;
        if (madeEpoll < 0 || madeWake < 0) failure = std::string("no epoll or eventfd: ") + std::strerror(errno);
        if (failure.empty()) {
            epoll = madeEpoll;
            wake = madeWake;
            control(EPOLL_CTL_ADD, wake, EPOLLIN, wakeKey);
            try {
                std::thread running([this] { run(); });
                thread = running.get_id();
                running.detach();
                started = true;
            } catch (const std::system_error& error) {
                failure = std::string("no thread: ") + error.what();
            }
        }
        if (started) {
            if (shortageLogged) ioLog().log("I/O loop running after a shortage");
            shortageLogged = false;
            return true;
        }
        if (madeWake >= 0) ::close(madeWake);
        if (madeEpoll >= 0) ::close(madeEpoll);
        epoll = wake = -1;
        if (!shortageLogged) {
            ioLog().error("I/O loop cannot start (%{public}s): its work waits, trying again every %.0f s",
                          failure.c_str(), startRetry);
            shortageLogged = true;
        }
        scheduleRetryLocked();
        return false;
    }

    void scheduleRetryLocked() {
        if (retryScheduled) return;
        retryScheduled = true;
        DispatchQueue::global().asyncAfter(startRetry, [this] {
            {
                std::lock_guard lock(mutex);
                retryScheduled = false;
                if (started || !startLocked()) return;
            }
            wakeUp();
        });
    }

    void control(int operation, int fd, uint32_t events, uint64_t key) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = key;
        ::epoll_ctl(epoll, operation, fd, &event);
    }
};

IOLoop::IOLoop() : state(std::make_unique<State>()) {
    std::lock_guard lock(state->mutex);
    state->startLocked();
}

IOLoop& IOLoop::shared() {
    static IOLoop* const loop = new IOLoop();
    return *loop;
}

uint64_t IOLoop::watch(int fd, uint32_t events, std::shared_ptr<Watcher> watcher) {
    uint64_t key;
    {
        std::lock_guard lock(state->mutex);
        key = ++state->lastKey;
    }
    post([core = state.get(), key, fd, events, watcher = std::move(watcher)]() mutable {
        core->registrations[key] = Registration{fd, events, std::move(watcher)};
        if (events) core->control(EPOLL_CTL_ADD, fd, events, key);
    });
    return key;
}

uint64_t IOLoop::watch(int fd, uint32_t events, std::function<void(uint32_t events)> ready) {
    class FunctionWatcher final : public Watcher {
    public:
        explicit FunctionWatcher(std::function<void(uint32_t)> ready) : ready(std::move(ready)) {}
        void onReady(uint32_t events) override { ready(events); }

    private:
        const std::function<void(uint32_t)> ready;
    };
    return watch(fd, events, std::make_shared<FunctionWatcher>(std::move(ready)));
}

void IOLoop::change(uint64_t key, uint32_t events) {
    post([core = state.get(), key, events] {
        auto found = core->registrations.find(key);
        if (found == core->registrations.end()) return;
        // No events at all: the descriptor leaves the epoll set, so not even
        // hang-ups are reported until events are asked for again.
        auto& registration = found->second;
        const int operation = !events ? EPOLL_CTL_DEL : registration.events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (events || registration.events) core->control(operation, registration.fd, events, key);
        registration.events = events;
    });
}

void IOLoop::close(uint64_t key, std::function<void()> then) {
    post([core = state.get(), key, then = std::move(then)] {
        auto found = core->registrations.find(key);
        if (found == core->registrations.end()) return;
        auto registration = std::move(found->second);
        core->registrations.erase(found);
        if (registration.events) core->control(EPOLL_CTL_DEL, registration.fd, 0, key);
        if (then) then();
        ::close(registration.fd);
        // The watcher is released last, outside the table.
    });
}

void IOLoop::post(std::function<void()> work) { state->post(std::move(work)); }

bool IOLoop::isCurrent() const {
    std::lock_guard lock(state->mutex);
    return state->started && std::this_thread::get_id() == state->thread;
}

bool IOLoop::isRunning() const {
    std::lock_guard lock(state->mutex);
    return state->started;
}

}  // namespace platform::detail
