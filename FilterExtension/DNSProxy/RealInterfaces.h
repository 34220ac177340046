#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Network/NWPathMonitor.h"

namespace fenwarden {

// The interfaces the DNS proxy can bind its connections to, found by name:
// every interface that the latest path of one of its monitors lists, tunnels
// too. Before the first paths arrive nothing is found.
//
// Thread-safe: paths arrive on the queue "dns proxy interfaces" and look-ups
// come from any thread; `lock` is held only around the table. Never take it
// while holding the DNS proxy provider's lock.
class RealInterfaces {
public:
    // Four monitors of the system's paths: any type, Wi-Fi, wired, other.
    RealInterfaces();
    // The given monitors, numbered in their order.
    explicit RealInterfaces(std::vector<platform::NWPathMonitor> monitors);
    ~RealInterfaces();
    RealInterfaces(const RealInterfaces&) = delete;
    RealInterfaces& operator=(const RealInterfaces&) = delete;

    std::optional<platform::NWInterface> interface(const std::string& name) const;

private:
    struct Table {
        std::mutex lock;
        // The available interfaces of each monitor's latest path, by name.
        std::map<size_t, std::map<std::string, platform::NWInterface>> byName;
    };

    static void update(Table& table, const platform::NWPath& path, size_t monitor);

    std::vector<platform::NWPathMonitor> monitors;
    std::shared_ptr<Table> table;
};

}  // namespace fenwarden
