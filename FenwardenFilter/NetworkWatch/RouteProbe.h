#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "Platform/Data/Bytes.h"
#include "Platform/DynamicStore/DynamicStore.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// The kernel's routes as the filter needs them: through which interface an
// address is reached, which interface owns an address, which carries the
// default route and whether that is a tunnel, and which static host routes
// lead through a real network. Answers are kept for one second, so a burst of
// flows costs one kernel question per address.
//
// Every member may be called from any thread. Each cache has its own lock,
// held only around the cache; the kernel is asked outside them.
class RouteProbe {
public:
    // Route flag of the routes this system writes (`ownRouteProtocol`).
    static constexpr int32_t steeringFlag = 0x8000;
    // Probed for the default route, in this order.
    static const std::array<std::string, 3>& samples();

    static constexpr double cacheLifetime = 1;
    static constexpr size_t cacheBound = 256;

    struct HostRoute {
        uint32_t destination = 0;  // first byte most significant
        std::string interface;

        bool operator==(const HostRoute&) const = default;
    };

    // One IPv4 route of the kernel's tables, with flags in the routing
    // socket's values.
    struct KernelRoute {
        platform::Bytes destination;
        int destinationLength = 0;
        int32_t flags = 0;
        std::optional<std::string> interface;  // none when its index has no name
    };

    // A system call that failed, named for the log.
    struct Failure {
        const char* call = "";
        int error = 0;
    };
    struct Answer {
        std::optional<std::string> interface;
        std::optional<Failure> failure;
    };

    // The system calls behind the answers.
    class Kernel {
    public:
        virtual ~Kernel() = default;
        // The route lookup of an address of 4 or 16 bytes.
        virtual Answer table(platform::ByteSpan address) = 0;
        // The interface whose address a UDP socket connected to the address takes.
        virtual Answer connected(platform::ByteSpan address) = 0;
        virtual std::vector<Interfaces::Entry> snapshot() = 0;
        // The unicast IPv4 routes of every table but the local one.
        virtual std::optional<std::vector<KernelRoute>> ipv4Routes() = 0;

        static Kernel& system();
    };

    RouteProbe(Kernel& kernel, RealNetworkCheck& networks, platform::DynamicStore& store,
               const platform::Clock& clock, platform::Logger log);

    // Also starts feeding the shared dynamic store's primary interface.
    static RouteProbe& shared();

    std::optional<std::string> routed(const std::string& address, bool fresh);
    std::optional<std::string> interfaceOwning(const std::string& address, bool fresh);
    std::optional<std::string> defaultRoute(bool fresh);
    bool isTunnel(const std::string& interface);
    bool defaultIsTunnel();
    std::optional<std::string> table(const std::string& address);
    std::optional<std::string> interfaceFor(const std::string& address);
    void forget(const std::string& address);
    bool hasRealHostRoute(const std::string& address);
    std::vector<HostRoute> hostRoutes();
    std::optional<std::string> primaryInterface() const;

    // The next sequence number of a kernel request, shared by every request
    // of the process.
    static uint32_t sequence();
    // True for 0.0.0.0, :: and text that is no address.
    static bool isUnspecified(std::string_view text);

private:
    using Cached = std::pair<std::optional<std::string>, double>;  // answer, uptime stored
    using Cache = std::map<std::string, Cached>;

    // The cached answer (which may be none) while it is fresh.
    std::optional<std::optional<std::string>> cachedLocked(const Cache& cache, const std::string& address,
                                                           bool fresh) const;
    void storeLocked(Cache& cache, const std::string& address, const std::optional<std::string>& answer);
    std::optional<std::string> lookedUp(std::optional<std::string> (RouteProbe::*ask)(const std::string&),
                                        Cache RouteProbe::*cache, const std::string& address, bool fresh);
    std::optional<std::string> owner(const std::string& address);
    std::optional<std::string> route(const std::string& address);
    std::optional<std::string> findDefault(bool fresh);
    std::optional<std::string> answered(const Answer& answer);
    bool isFresh(double storedAt) const;

    Kernel& kernel;
    RealNetworkCheck& networks;
    std::unique_ptr<platform::DynamicStore::Session> store;
    const platform::Clock& clock;
    const platform::Logger log;

    std::mutex routeLock;
    Cache owners;
    Cache routes;
    std::mutex defaultLock;
    std::optional<Cached> defaultCache;
    std::mutex hostRouteLock;
    std::optional<std::pair<std::vector<HostRoute>, double>> hostRouteCache;
    std::atomic<bool> failureReported{false};
};

}  // namespace fenwarden
