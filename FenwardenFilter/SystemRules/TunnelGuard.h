#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "FenwardenFilter/ProgramIdentity/ProcessInstance.h"
#include "FenwardenFilter/SystemRules/SystemRules.h"
#include "FenwardenRules/Addresses/IPNetwork.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/ContentFilter/NEFilterFlow.h"
#include "Platform/ContentFilter/NEFilterResumeVerdict.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Data/UUID.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// Keeps UDP sockets that the filter let into the tunnel from sending beside
// it later: every such socket (by local port) or destination (by remote
// address) is a target; the system rules drop its outbound UDP from every
// local address but the tunnel's, and a new flow of a target waits until a
// rule covering it is in force. Targets survive a restart of the filter
// through "guarded.json" while their processes still hold them.
//
// Every field after `lock` is guarded by it. Three members expect the caller
// to hold it (`removeFlowLocked`, `guardedCountsLocked`, `rulesAppliedLocked`)
// because the caller does more under the same lock. Process and socket
// look-ups, JSON, file work and rule building run without it; listeners are
// called after unlocking. Lock order: this lock before the interfaces' lock.
class TunnelGuard {
public:
    // An owner is a process instance: a reused pid with another start time is
    // another owner. Its sockets are the instance's local UDP ports.
    using Owner = ProcessInstance;
    using Sockets = UDPPorts;

    // A local UDP port (decimal text), or a remote address as the flow gave it.
    struct Target {
        enum class Kind { port, address };
        Kind kind = Kind::address;
        std::string text;

        static Target port(std::string port) { return {Kind::port, std::move(port)}; }
        static Target address(std::string address) { return {Kind::address, std::move(address)}; }
        bool isV6() const { return kind == Kind::address && text.find(':') != std::string::npos; }

        bool operator==(const Target&) const = default;
        auto operator<=>(const Target&) const = default;
    };

    // A flow paused until a rule covers its target.
    struct Held {
        std::shared_ptr<platform::NEFilterFlow> flow;
        Target target;
        platform::NEFilterResumeVerdict verdict;  // what the provider would have answered
        platform::Date since;
    };

    // pass: nothing to wait for; hold: the flow joined `held`; refuse: no room for its rule.
    enum class Admission { pass, hold, refuse };

    // The memory's file and the look-ups it needs, held as values so the
    // memory runs without the platform in tests.
    struct Inheritance {
        std::filesystem::path file;
        std::function<std::optional<Owner>(int32_t pid)> owner;
        std::function<std::optional<Sockets>(const Owner&)> sockets;
        std::function<void(platform::ByteSpan, const std::filesystem::path&)> write;
    };

    // `network`: the interface addresses changed; `changed`: the recent
    // tunnel addresses, or the inherited targets, changed while guarding.
    struct Listeners {
        std::function<void()> network;
        std::function<void()> changed;
    };

    // Local addresses split by the interface classifier.
    struct Addresses {
        std::set<std::string> tunnel;
        std::set<std::string> real;

        bool operator==(const Addresses&) const = default;
    };

    // Where the address watch reads the interfaces and hears of their changes.
    class Network {
    public:
        virtual ~Network() = default;
        virtual Addresses interfaceAddresses() = 0;
        virtual void listen(RoutingSocket::Listener listener) = 0;

        static Network& system();
    };

    struct Counts {
        int64_t sockets = 0;
        int64_t addresses = 0;
        int64_t withoutRule = 0;

        bool operator==(const Counts&) const = default;
    };

    struct Outcome {
        std::vector<Held> released;
        std::vector<Held> refused;
    };

    static constexpr double lingerTime = 60;
    static constexpr double saveDelay = 5;
    static constexpr double checkInterval = 30;
    static constexpr double tunnelKeep = 600;  // seconds a tunnel address counts after it was last seen
    static constexpr size_t recentTunnelLimit = 4;

    explicit TunnelGuard(std::optional<Inheritance> inheritance = std::nullopt, Network& network = Network::system());
    ~TunnelGuard();
    TunnelGuard(const TunnelGuard&) = delete;
    TunnelGuard& operator=(const TunnelGuard&) = delete;

    // With the real memory unless the environment is sandboxed or has no folder.
    static TunnelGuard& shared();
    // The process table's owners, the kernel's sockets and the state
    // folder's writer, for a memory kept in `file`.
    static Inheritance systemInheritance(std::filesystem::path file);

    static const std::vector<IPNetwork>& baseRanges();
    static const std::vector<IPNetwork>& guardedSpace();

    // Reads the system's interfaces now; needs no guard.
    static Addresses interfaceAddresses();
    // The counted addresses of an address list, split by the classifier:
    // no loopback, no IPv4 in 0/8 or 127/8, IPv6 only inside `baseRanges`.
    static Addresses addressesOf(const std::vector<Interfaces::Entry>& entries, RealNetworkCheck& check);

    // A flow the provider lets into the tunnel, as it hands it over; `listsClose`
    // is the `hold` of the call below.
    struct Opening {
        std::shared_ptr<platform::NEFilterFlow> flow;
        Target target;
        std::optional<std::string> localPort;
        std::optional<int32_t> pid;
        platform::NEFilterResumeVerdict verdict;
        bool listsClose = false;
    };

    // Flows.
    Admission flowOpened(const Opening& opening);
    Admission flowOpened(std::shared_ptr<platform::NEFilterFlow> flow, const platform::UUID& id, const Target& target,
                         const std::optional<std::string>& localPort, std::optional<int32_t> pid,
                         platform::NEFilterResumeVerdict verdict, bool hold);
    // True when the target started lingering.
    bool flowClosed(const platform::UUID& id, platform::Date at);
    void removeFlowLocked(const platform::UUID& id);

    // Rules.
    std::vector<SystemRule> systemRules(const Policy& policy, bool active, int64_t room, bool unlimited,
                                        platform::Date now, double uptime);
    Counts guardedCountsLocked() const;
    Outcome rulesAppliedLocked(bool ok);
    std::optional<platform::Date> earliestLingeringLocked() const;

    // Memory.
    int64_t load();
    void save();

    // Address watch.
    void watchRoutes(Listeners listeners);
    void routeMessage(const RoutingSocket::Message& message);
    bool hasTunnel();

    // Whether any of `open`, `lingering` or `inherited` holds an entry.
    bool holdsEntries();
    uint64_t currentEpoch();

    const std::optional<Inheritance> inheritance;
    std::mutex lock;
    std::map<platform::UUID, Target> flows;
    std::map<Target, int64_t> open;
    std::map<Target, platform::Date> lingering;
    std::map<Target, std::set<Owner>> owners;
    std::map<Target, std::set<Owner>> inherited;
    std::map<Target, std::set<std::string>> addressPorts;
    std::map<Target, std::map<Owner, std::set<std::string>>> unboundBefore;
    std::map<Target, std::set<std::string>> inheritedPorts;
    bool saveDue = false;
    bool checking = false;
    std::set<Target> ruled;
    std::optional<std::set<Target>> coming;
    std::set<Target> leftOut;
    std::set<Target> noRoom;
    bool rulesActive = true;
    std::vector<Held> held;
    std::map<std::string, double> tunnels;  // address → uptime last seen
    Listeners listeners;
    bool watching = false;
    std::set<std::string> tunnelAddresses;
    double tunnelsChangedAt = -INFINITY;
    std::set<std::string> realAddresses;
    uint64_t epoch = 0;

private:
    struct Snapshot {
        std::set<Target> targets;
        std::set<Target> ruled;
        std::set<Target> live;
        std::map<std::string, double> tunnels;
        std::set<std::string> real;
    };
    struct Plan {
        std::vector<std::string> ports;
        std::vector<std::string> v4;
        std::vector<std::string> v6;
        std::set<Target> covered;
    };
    using OwnerMap = std::map<Target, std::set<Owner>>;
    using PortMap = std::map<Target, std::set<std::string>>;

    void resetLocked();
    bool isGuardedLocked(const Target& target) const;
    bool guardsAnyLocked() const;
    Snapshot snapshotLocked(platform::Date now, bool active, double uptime);
    static Plan plan(const Snapshot& snapshot, const Policy& policy, int64_t room, bool unlimited, size_t rest4,
                     size_t rest6, size_t tunnelCount);
    static std::vector<IPNetwork> recentTunnels(const std::map<std::string, double>& tunnels, size_t limit,
                                                double uptime);
    static std::vector<IPNetwork> tunnelCuts(const std::vector<IPNetwork>& recent, const std::set<std::string>& real);
    static std::map<std::string, double> freshTunnels(const std::map<std::string, double>& tunnels,
                                                      const std::set<std::string>& tunnel,
                                                      const std::set<std::string>& real, bool keep, double uptime);

    OwnerMap liveOwners(const OwnerMap& owners, const PortMap& ports) const;
    void runAfter(double seconds, void (TunnelGuard::*work)());
    void scheduleSaveLocked();
    void scheduleCheck();
    void checkInherited();
    bool pruneInherited();
    void writeMemory();

    Network& network;
    const platform::DispatchQueue queue{"tunnel guard"};
    // Delayed saves and checks of a guard that is gone do nothing.
    std::shared_ptr<int> life = std::make_shared<int>();
};

}  // namespace fenwarden
