#pragma once

// A private D-Bus bus for a test: a `dbus-daemon --session` of its own on a
// socket in a temporary folder (BusDaemon.h), and a server connection that
// serves objects on a thread of its own. Nothing waits for a fixed time: the
// server thread wakes on its socket or on posted work.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "Tests/Support/BusDaemon.h"

namespace testsupport {

class PrivateBus {
public:
    // Empty when dbus-daemon cannot be started.
    static std::unique_ptr<PrivateBus> start(const std::filesystem::path& folder) {
        auto daemon = startBusDaemon({"--session", "--address=unix:path=" + (folder / "bus").string()});
        if (!daemon) return nullptr;
        auto bus = std::unique_ptr<PrivateBus>(new PrivateBus(*daemon));
        if (!bus->connectServer()) return nullptr;
        bus->thread = std::thread([raw = bus.get()] { raw->loop(); });
        return bus;
    }

    ~PrivateBus() {
        if (thread.joinable()) {
            stopping = true;
            wake();
            thread.join();
        }
        sd_bus_flush_close_unref(server);
        if (wakeFd >= 0) ::close(wakeFd);
        stopBusDaemon(daemon);
    }

    const std::string& address() const { return busAddress; }

    // Runs `work` with the server connection on its thread and waits for it.
    void run(const std::function<void(sd_bus* bus)>& work) {
        std::promise<void> done;
        {
            std::lock_guard hold(lock);
            posted.push_back([&] {
                work(server);
                done.set_value();
            });
        }
        wake();
        done.get_future().wait();
    }

private:
    explicit PrivateBus(const BusDaemon& started) : daemon(started.pid), busAddress(started.address) {}

    bool connectServer() {
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return wakeFd >= 0 && sd_bus_new(&server) >= 0 && sd_bus_set_address(server, busAddress.c_str()) >= 0 &&
               sd_bus_set_bus_client(server, 1) >= 0 && sd_bus_start(server) >= 0;
    }

    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(wakeFd, &one, sizeof one);
    }

    void loop() {
        while (!stopping) {
            while (sd_bus_process(server, nullptr) > 0) {
            }
            std::vector<std::function<void()>> work;
            {
                std::lock_guard hold(lock);
                work.swap(posted);
            }
            for (auto& item : work) item();
            if (!work.empty()) continue;
            pollfd fds[2] = {{sd_bus_get_fd(server), short(sd_bus_get_events(server)), 0}, {wakeFd, POLLIN, 0}};
            ::poll(fds, 2, -1);
            uint64_t count = 0;
            [[maybe_unused]] auto ignored = ::read(wakeFd, &count, sizeof count);
        }
    }

    const pid_t daemon;
    const std::string busAddress;
    sd_bus* server = nullptr;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::vector<std::function<void()>> posted;
};

}  // namespace testsupport
