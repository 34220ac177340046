#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"

struct sd_bus;

namespace platform {

// One client connection to a D-Bus bus (sd-bus of libsystemd). sd-bus is not
// thread-safe, so every use of the connection runs on its serial queue:
// `run` there, and signal handlers are called there too. The connection's
// socket is watched on the platform's I/O loop, which hands incoming
// messages to the queue.
class BusConnection : public std::enable_shared_from_this<BusConnection> {
public:
    // The system bus, or the bus at `address` ("unix:path=…"); empty when it
    // cannot be reached.
    static std::shared_ptr<BusConnection> open(const std::optional<std::string>& address, DispatchQueue queue);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    const DispatchQueue& queue() const { return workQueue; }
    // Runs `work` with the connection on the queue and waits for it.
    void run(const std::function<void(sd_bus* bus)>& work) const;

    // Calls `signalled` on the queue, with the connection, after a batch of
    // signals of objects whose paths lie under `pathNamespace`.
    void watchSignals(const std::string& pathNamespace, std::function<void(sd_bus* bus)> signalled);
    // Starts handing incoming messages to the queue.
    void start();

    // Only on the queue: the connection itself.
    sd_bus* raw() const { return bus; }
    // Only on the queue: whether a well-known name has an owner.
    static bool hasOwner(sd_bus* bus, const char* name);
    // The time every call waits at most for its answer.
    static constexpr uint64_t callTimeoutMicroseconds = 5'000'000;

private:
    BusConnection(sd_bus* bus, DispatchQueue queue);
    void processIncoming();

    sd_bus* const bus;
    const DispatchQueue workQueue;
    uint64_t loopKey = 0;
    std::vector<std::function<void(sd_bus* bus)>> handlers;  // by match index, only on the queue
    std::vector<bool> pending;
};

}  // namespace platform
