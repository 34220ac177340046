/*
 * Finds the physical interface that lets a probe go past the tunnel, and the tunnel that carries
 * the default route. The first question starts a path monitor. Until it reports, questions are
 * parked and released by that report or by a timer; afterwards they are answered at once from the
 * latest list. The list, the flag that a report has come and the parked questions share one lock,
 * released before a completion runs.
 */
#include "FilterExtension/SiteWatch/RealNetworks.h"

#include <future>

#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FilterExtension/Records/SiteProbe/SiteProbe.h"

namespace fenwarden {
namespace {

using Type = platform::NWInterface::InterfaceType;

// How long a probe waits for the first report of the real networks.
constexpr double realNetworkWait = 1.0;

class DaemonTunnelRoutes final : public SiteProbe::TunnelRoutes {
public:
    // Called on the probe's worker threads, which may wait.
    std::optional<std::string> firstRealNetwork() override {
        // A std::function must be copyable and a std::promise is not, so the closure holds it by
        // shared pointer. A second set_value would throw, so the completion has to run exactly
        // once.
        auto answered = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = answered->get_future();
        RealNetworks::shared().first(realNetworkWait,
                                     [answered](std::optional<std::string> network) { answered->set_value(network); });
        return answer.get();
    }
    std::optional<std::string> defaultTunnel() override {
        RouteProbe& routes = RouteProbe::shared();
        auto interface = routes.defaultRoute(false);
        if (!interface || !routes.isTunnel(*interface)) return std::nullopt;
        return interface;
    }
};

}  // namespace

void installProbeRoutes() { SiteProbe::setTunnelRoutes(std::make_shared<DaemonTunnelRoutes>()); }

RealNetworks& RealNetworks::shared() {
    // Lives as long as the process; its timers and monitor hold it weakly.
    static const std::shared_ptr<FollowedRealNetworks> instance =
        std::make_shared<FollowedRealNetworks>(platform::PathSource::system());
    return *instance;
}

FollowedRealNetworks::FollowedRealNetworks(platform::PathSource& source) : source(source) {}

void FollowedRealNetworks::first(double wait, Completion completion) {
    std::optional<std::string> known;
    {
        std::lock_guard guard(lock);
        startMonitorLocked();
        // Tests the flag and not the list: a report without a physical interface is also an
        // answer, and gives none at once instead of another wait.
        if (!told) {
            waiting.push_back(std::move(completion));
            std::weak_ptr<FollowedRealNetworks> weak = weak_from_this();
            queue.asyncAfter(wait, [weak] {
                if (auto networks = weak.lock()) networks->resumeWaiting();
            });
            return;
        }
        known = firstLocked();
    }
    completion(std::move(known));
}

void FollowedRealNetworks::startMonitorLocked() {
    if (monitor) return;
    monitor = std::make_unique<platform::NWPathMonitor>(source, std::nullopt, std::vector<Type>{Type::other});
    std::weak_ptr<FollowedRealNetworks> weak = weak_from_this();
    monitor->pathUpdateHandler = [weak](const platform::NWPath& path) {
        if (auto networks = weak.lock()) networks->pathChanged(path);
    };
    monitor->start(queue);
}

void FollowedRealNetworks::pathChanged(const platform::NWPath& path) {
    std::vector<platform::NWInterface> real;
    for (const auto& interface : path.availableInterfaces)
        if (interface.type == Type::wifi || interface.type == Type::wiredEthernet || interface.type == Type::cellular)
            real.push_back(interface);
    {
        std::lock_guard guard(lock);
        networks = std::move(real);
        told = true;
    }
    // `told` is already set, so no caller can park itself after this call empties the list.
    resumeWaiting();
}

void FollowedRealNetworks::resumeWaiting() {
    std::vector<Completion> resumed;
    std::optional<std::string> answer;
    {
        std::lock_guard guard(lock);
        // Taking the list under the lock gives each completion to exactly one of the report and
        // the timers; whichever comes later finds nothing left.
        resumed = std::exchange(waiting, {});
        answer = firstLocked();
    }
    for (auto& completion : resumed) completion(answer);
}

std::optional<std::string> FollowedRealNetworks::firstLocked() const {
    if (networks.empty()) return std::nullopt;
    return networks.front().name;
}

}  // namespace fenwarden
