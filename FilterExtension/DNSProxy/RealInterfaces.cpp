/*
 * Keeps a table of network interfaces by name, filled by path monitors. Each monitor's handler
 * replaces that monitor's own entry, and look-ups search the entries in monitor order. The table
 * is shared with the handlers through weak pointers, so a late path cannot touch a destroyed one.
 */
#include "FilterExtension/DNSProxy/RealInterfaces.h"

#include <utility>

namespace fenwarden {

using platform::NWInterface;
using platform::NWPathMonitor;

namespace {

std::vector<NWPathMonitor> systemMonitors() {
    std::vector<NWPathMonitor> monitors;
    monitors.emplace_back();
    monitors.emplace_back(NWInterface::InterfaceType::wifi);
    monitors.emplace_back(NWInterface::InterfaceType::wiredEthernet);
    monitors.emplace_back(NWInterface::InterfaceType::other);
    return monitors;
}

}  // namespace

RealInterfaces::RealInterfaces() : RealInterfaces(systemMonitors()) {}

RealInterfaces::RealInterfaces(std::vector<NWPathMonitor> givenMonitors)
    : monitors(std::move(givenMonitors)), table(std::make_shared<Table>()) {
    platform::DispatchQueue queue("dns proxy interfaces");
    std::weak_ptr<Table> weak = table;
    for (size_t number = 0; number < monitors.size(); ++number) {
        // Set before `start`, so that the first path already finds its handler.
        monitors[number].pathUpdateHandler = [weak, number](const platform::NWPath& path) {
            if (auto table = weak.lock()) update(*table, path, number);
        };
        monitors[number].start(queue);
    }
}

RealInterfaces::~RealInterfaces() {
    for (auto& monitor : monitors) monitor.cancel();
}

void RealInterfaces::update(Table& table, const platform::NWPath& path, size_t monitor) {
    std::map<std::string, NWInterface> named;
    for (const auto& each : path.availableInterfaces) named.emplace(each.name, each);  // the first of a name wins
    std::lock_guard guard(table.lock);
    // Replacing the whole entry drops interfaces that the new path no longer lists, while other
    // monitors' entries stay.
    table.byName[monitor] = std::move(named);
}

std::optional<NWInterface> RealInterfaces::interface(const std::string& name) const {
    std::lock_guard guard(table->lock);
    // The map is ordered by monitor number, so when several monitors list a name, the lowest
    // number decides.
    for (const auto& [monitor, named] : table->byName) {
        if (auto found = named.find(name); found != named.end()) return found->second;
    }
    return std::nullopt;
}

}  // namespace fenwarden
