#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/NWPathMonitor.h"

namespace fenwarden {

// The device's real (physical) network interfaces: which one would carry a
// request that must go past the tunnel.
class RealNetworks {
public:
    using Completion = std::function<void(std::optional<std::string> interface)>;

    virtual ~RealNetworks() = default;

    // Follows the system's paths from the first call on.
    static RealNetworks& shared();

    // The first real network interface, waiting up to `wait` seconds for one
    // to be known; `completion` runs once, on any thread.
    virtual void first(double wait, Completion completion) = 0;
};

// Points the site probe's "past the tunnels" at the first real network and
// its "through the tunnel" at the default route's tunnel. The daemon calls
// it once at start.
void installProbeRoutes();

// Real networks from a path monitor that leaves out tunnels and other
// virtual links, started by the first question and never stopped. Callers
// that ask before the first path wait for it, or for their time-out, and
// every waiting caller is answered once, with the lock released.
class FollowedRealNetworks final : public RealNetworks, public std::enable_shared_from_this<FollowedRealNetworks> {
public:
    explicit FollowedRealNetworks(platform::PathSource& source);

    void first(double wait, Completion completion) override;

    const platform::DispatchQueue queue{"fenwarden.real-networks"};

private:
    void startMonitorLocked();
    void pathChanged(const platform::NWPath& path);
    void resumeWaiting();
    std::optional<std::string> firstLocked() const;

    platform::PathSource& source;
    std::mutex lock;
    std::unique_ptr<platform::NWPathMonitor> monitor;
    std::vector<platform::NWInterface> networks;
    bool told = false;
    std::vector<Completion> waiting;
};

}  // namespace fenwarden
