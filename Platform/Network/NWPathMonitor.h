#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

struct NWInterface {
    enum class InterfaceType { other, wifi, cellular, wiredEthernet, loopback };

    std::string name;
    int index = 0;
    InterfaceType type = InterfaceType::other;  // tunnels are `other`

    bool operator==(const NWInterface&) const = default;
};

struct NWPath {
    enum class Status { satisfied, unsatisfied };

    Status status = Status::unsatisfied;
    // Links that are up and have an address: the one the kernel routes
    // public addresses through first, then by index.
    std::vector<NWInterface> availableInterfaces;

    bool operator==(const NWPath&) const = default;
};

// The index of the link the kernel routes ordinary traffic through: its
// route to a public address, IPv4 first; none without such a route.
std::optional<int> routedLink();

// Where paths come from. The system's: rtnetlink links, addresses and the
// route lookup of a public address, renewed on every change the kernel reports.
class PathSource {
public:
    virtual ~PathSource() = default;
    // Every available interface, in path order.
    virtual std::vector<NWInterface> available() = 0;
    // Calls `changed` (on any thread) whenever the interfaces may have changed.
    virtual uint64_t watch(std::function<void()> changed) = 0;
    virtual void unwatch(uint64_t id) = 0;

    static PathSource& system();
};

// Follows the available interfaces of the given types: every type unless one
// is required, less the prohibited ones. The handler is called on the
// monitor's queue with the first path after `start`, then with every path
// that differs from the one before, until `cancel` (or destruction).
class NWPathMonitor {
public:
    using InterfaceType = NWInterface::InterfaceType;

    NWPathMonitor();
    explicit NWPathMonitor(InterfaceType requiredInterfaceType);
    static NWPathMonitor prohibiting(std::vector<InterfaceType> prohibitedInterfaceTypes);
    NWPathMonitor(PathSource& source, std::optional<InterfaceType> requiredInterfaceType,
                  std::vector<InterfaceType> prohibitedInterfaceTypes);
    ~NWPathMonitor();
    NWPathMonitor(NWPathMonitor&&) noexcept;
    NWPathMonitor& operator=(NWPathMonitor&&) noexcept;

    // Set before `start`.
    std::function<void(const NWPath&)> pathUpdateHandler;

    void start(DispatchQueue queue);
    void cancel();
    // The last path handed to the handler; unsatisfied before the first.
    NWPath currentPath() const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace platform
