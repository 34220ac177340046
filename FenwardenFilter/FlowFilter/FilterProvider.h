#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FenwardenFilter/FilterBase/SiteExit.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FlowFilter/Connection.h"
#include "FenwardenFilter/FlowFilter/DecisionLog.h"
#include "FenwardenFilter/FlowFilter/FlowNeighbours.h"
#include "FenwardenFilter/FlowFilter/FlowTable.h"
#include "FenwardenFilter/SystemRules/SystemRules.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Proxy/ProxyRequest.h"
#include "Platform/ContentFilter/NEFilterDataProvider.h"
#include "Platform/ContentFilter/NEFilterSocketFlow.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Data/UUID.h"
#include "Platform/Locks/CheckedMutex.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class FilterAddOn;

// How many filter rules the system takes: the most it accepted, and the size
// of the last refusal that counted with the uptime it was noted at.
struct RuleLimit {
    int64_t took = 0;
    std::optional<int64_t> refusedCount;
    double refusedAt = 0;

    bool operator==(const RuleLimit&) const = default;
};

// The socket content filter: the system creates one through its host, starts
// it, hands it every new socket flow, the flows' bytes and their reports, and
// stops it.
//
// Owned by a `std::shared_ptr` (the host's); every closure it installs into a
// longer-lived service (the filter state, the tunnel guard, the network
// settings, the proxy watch, the answer wait) holds it weakly and does nothing
// once it is gone.
//
// Threads: the callbacks run on the host's threads, several flows at once.
// Each flow table is guarded by its own lock (the three proxy tables share
// one), held only around the table operation; no two of these locks are held
// at once and none while the filter state, the add-on or another service is
// called. The rule fields (`rulesDue` … `stopped`) are touched on the main
// queue only; `limit` under `limitLock`. The `…AtOnce` callbacks run where
// the host reads packets: they take the same locks, each as briefly, and
// answer nothing where a step would search processes, hash or list files or
// ask the kernel; of a new process they read only what its program's
// identity takes besides memory (`FlowNeighbours::identityAtOnce`).
class FilterProvider : public platform::NEFilterDataProvider, public std::enable_shared_from_this<FilterProvider> {
public:
    // The services the provider calls besides the filter state and the
    // add-on. `standard()` gives the shared ones; tests replace any of them.
    struct Neighbours {
        // Start.
        std::function<void()> installNAT64Reader;      // the interfaces' prefixes as the NAT64 reader
        std::function<void()> nat64NetworkChanged;
        std::function<void(TunnelGuard::Listeners)> watchRoutes;
        std::function<void(std::function<void()>)> setNativeChanged;
        std::function<void(std::function<void()>)> setProxyChanged;
        std::function<int64_t()> loadGuard;
        std::function<void()> loadLineage;
        std::function<void()> startClientScan;
        // Stop.
        std::function<void()> flushBlockLog;  // returns once the waiting events are written
        std::function<void()> saveNames;
        std::function<void()> saveGuard;
        std::function<void()> saveLineage;
        // Reports.
        std::function<bool(const platform::UUID&, platform::Date)> guardFlowClosed;
        // Verdicts: a blocked flow's event for the day's file.
        std::function<void(const FilterEvent&)> appendToBlockLog;
        // The system rule set, with at most `cap` rules where it can leave
        // rules out (none: no cap).
        std::function<SystemRules(std::optional<int64_t> cap)> buildSystemRules;
        // After an application: the guard's held flows (under its lock), the
        // earliest end of its lingering targets, and the proxies' self-check.
        std::function<TunnelGuard::Outcome(bool ok)> rulesApplied;
        std::function<std::optional<platform::Date>()> earliestLingering;
        std::function<void()> startProxySelfCheck;

        static Neighbours standard();
    };

    // --- Values of the flow tables.

    // A flow of a secure-connection program read to learn its transport.
    struct Learning {
        std::string program;
        std::string ip;
        std::string port;
        bool learns = false;
    };

    // A flow carried into the tunnel.
    struct CarriedFlow {
        FilterState::Carrier found;
        std::optional<std::string> client;
        bool learns = false;
        std::string ip;
        std::string port;
    };

    // A flow through a local proxy whose request is being read.
    struct ProxyFlow {
        Connection c;
        ProxyRequest::Stage stage = ProxyRequest::Stage::first;
    };

    struct ProxyNext {
        Connection target;
    };

    struct ProxyFollow {
        Connection c;
        std::optional<std::string> site;
        bool chunked = false;
        bool upgraded = false;
    };

    // A flow waiting for its route.
    struct Pending {
        Connection c;
        std::optional<std::string> host;
        std::vector<std::string> keys;
        platform::Date since;
        platform::Date at;
        SiteExit site;
    };

    // A held flow.
    struct Holding {
        Pending p;
        std::shared_ptr<platform::NEFilterFlow> flow;
        bool paused = false;
        platform::Date since;
        std::vector<std::string> keys;
        int64_t end = 0;
        int64_t count = 0;
    };

    struct QUICNaming {
        Connection c;
        Policy::Reason reason = Policy::Reason::off;
        platform::Bytes datagrams;
        int64_t count = 0;
    };

    // The route a flow is known to take.
    enum class SiteWay { direct, viaServer };

    struct SiteFlow {
        Connection c;
        Policy::Reason reason = Policy::Reason::off;
        std::vector<std::string> names;
        double at = 0;
        int64_t sent = 0;
        std::optional<SiteWay> way;
    };

    struct PausedFlow {
        std::optional<std::string> host;
        double at = 0;
        int64_t sent = 0;
    };

    // What the site gate makes of a flow.
    struct SiteGate {
        enum class Case { close, wait, byRoute, free };

        Case kind = Case::free;
        std::optional<SiteExit> exit;              // all but `free`
        std::optional<SiteExit::Verdict> verdict;  // `close`: the verdict that applies
    };

    // What a held new flow's resume takes again: the flow, its server name and
    // whether the default route led into the tunnel when it was held.
    struct NewFlowResume {
        std::shared_ptr<platform::NEFilterSocketFlow> flow;
        std::optional<std::string> host;
        bool tunnelDefault = false;
    };

    static constexpr size_t tableMost = 4096;
    static constexpr double tableStale = 120;
    static constexpr size_t longTableMost = 8192;
    static constexpr double longTableStale = 86400;
    static constexpr double ruleSpacing = 0.2;
    static constexpr double shortestRetry = 2;
    static constexpr double longestRetry = 60;
    static constexpr double refusalAge = 3600;
    static constexpr int64_t closeRefusal = 16;
    static constexpr double guardedCloseDelay = 65;
    static constexpr double lingerRefreshDelay = 5;  // after the earliest end of a lingering target
    static constexpr double resumeSpacing = 0.02;     // a held flow is resumed no sooner after it was held
    static constexpr double rulesChangeDelay = 1;

    // The provider of the configured environment, with the shared services.
    static std::shared_ptr<FilterProvider> make();
    // Must be owned by a `std::shared_ptr`.
    FilterProvider(FilterState& state, std::shared_ptr<FilterAddOn> addOn, platform::Logger log,
                   Neighbours neighbours, FlowNeighbours flowNeighbours);

    // --- Life (the system's callbacks).
    void startFilter(platform::NEFilterErrorHandler completionHandler) override;
    void stopFilter(platform::NEProviderStopReason reason, std::function<void()> completionHandler) override;
    void handle(const platform::NEFilterReport& report) override;

    // --- System rules.
    // The first application at start: `completion` gets the system's final
    // answer, after any retry with fewer rules.
    void applySystemRules(platform::NEFilterErrorHandler completion);
    // Asks for the rules to be rebuilt and applied at the latest `seconds` from
    // now; from any thread, returns at once.
    void refreshRules(double seconds);
    SystemRules buildSystemRules();
    // True when a failed application of `count` rules counts as a refusal
    // for want of room, noting it.
    bool noteRefusal(int64_t count, const platform::NEFilterError& error);
    // The most rules the next set may hold; none: no cap.
    std::optional<int64_t> ruleCap();
    RuleLimit ruleLimit();

    // --- New flows.
    platform::NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<platform::NEFilterFlow>& flow) override;
    // The same verdict where the flow's packet is read, when nothing of it
    // reads a process or a file (see `decidesAtOnce`); none otherwise.
    std::optional<platform::NEFilterNewFlowVerdict> handleNewFlowAtOnce(
        const std::shared_ptr<platform::NEFilterFlow>& flow) override;
    void resumeNewFlow(const NewFlowResume& context);

    // --- Local proxy flows at their start: a verdict, or none to decide the
    // flow as any other.
    std::optional<platform::NEFilterNewFlowVerdict> startProxyFlow(
        const Connection& c, const ProxyWatch::Holder& holder,
        const std::shared_ptr<platform::NEFilterSocketFlow>& flow);

    // --- Verdict steps and the decision log.
    void bookAllowed(Policy::Reason reason, const Connection& c);
    bool closedUnseen(Policy::Reason reason, const Connection& c);
    bool clientException(const Connection& c, bool udp);
    bool logDecision(const Connection& c, bool noRoom, std::optional<bool> excluded);
    bool followsFlow(const Connection& c, const platform::NEFilterFlow& flow);
    platform::NEFilterNewFlowVerdict dropIntoTunnel(const Connection& c, const platform::NEFilterFlow& flow);
    void flowDropped(const platform::NEFilterFlow& flow, const Connection& c);
    bool blocklistAllows(const Policy& policy, const std::optional<std::string>& host,
                         const std::optional<std::string>& ip, std::optional<Policy::Path> path, bool denied);
    platform::NEFilterNewFlowVerdict guardedVerdict(
        platform::NEFilterNewFlowVerdict verdict, Policy::Reason reason, const Connection& c,
        const std::shared_ptr<platform::NEFilterFlow>& flow,
        const std::function<platform::NEFilterNewFlowVerdict()>& refuse,
        const std::function<platform::NEFilterNewFlowVerdict()>& pause);
    platform::NEFilterDataVerdict guardedVerdict(platform::NEFilterDataVerdict verdict, Policy::Reason reason,
                                                 const Connection& c,
                                                 const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                 const std::function<platform::NEFilterDataVerdict()>& refuse,
                                                 const std::function<platform::NEFilterDataVerdict()>& pause);

    // --- Outbound data, flow naming, lookups carried in flows.
    platform::NEFilterDataVerdict handleOutboundData(const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                     uint64_t readBytesStartOffset,
                                                     platform::ByteSpan readBytes) override;
    platform::NEFilterDataVerdict handleOutboundDataComplete(
        const std::shared_ptr<platform::NEFilterFlow>& flow) override;
    platform::NEFilterDataVerdict handleInboundData(const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                    uint64_t readBytesStartOffset,
                                                    platform::ByteSpan readBytes) override;
    // The bytes of a lookup flow whose judgement reads no process and writes
    // nothing but memory (see `readsLookupAtOnce`); none otherwise.
    std::optional<platform::NEFilterDataVerdict> handleOutboundDataAtOnce(
        const std::shared_ptr<platform::NEFilterFlow>& flow, uint64_t readBytesStartOffset,
        platform::ByteSpan readBytes) override;
    std::optional<platform::NEFilterDataVerdict> handleInboundDataAtOnce(
        const std::shared_ptr<platform::NEFilterFlow>& flow, uint64_t readBytesStartOffset,
        platform::ByteSpan readBytes) override;
    platform::NEFilterDataVerdict lookup(const platform::NEFilterSocketFlow& flow, platform::ByteSpan bytes);

    // --- Held and paused flows.
    // Holds a blocked flow until the user answers for its program; the answer
    // then calls `resume` with `context`. Most blocked flows are not held, so
    // nothing is built for the resumption until one is.
    using Resume = void (FilterProvider::*)(const NewFlowResume&);
    bool holdUntilAnswered(const Connection& c, const NewFlowResume& context, Resume resume);
    std::optional<platform::NEFilterNewFlowVerdict> watchPausedFlow(
        const Connection& c, const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    platform::NEFilterDataVerdict pausedFlowData(const std::optional<std::string>& host, int64_t sent,
                                                 const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                 uint64_t offset, double at, platform::ByteSpan bytes);

    // --- Local proxy flows.
    platform::NEFilterDataVerdict proxyRequestData(const ProxyFlow& proxyFlow,
                                                   const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                   platform::ByteSpan bytes);
    platform::NEFilterDataVerdict proxyTarget(const Connection& c,
                                              const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                              const std::string& host, const std::string& port, size_t length,
                                              bool plain, std::optional<platform::ByteSpan> bytes);
    platform::NEFilterDataVerdict followPlainRequest(const Connection& c,
                                                     const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                     platform::ByteSpan bytes, const std::optional<std::string>& site);
    platform::NEFilterDataVerdict proxyFollowData(const ProxyFollow& follow,
                                                  const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                  platform::ByteSpan bytes);
    platform::NEFilterDataVerdict proxyNextData(const ProxyNext& next,
                                                const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                platform::ByteSpan bytes);

    // --- Site gate.
    SiteGate siteGate(const Connection& c, Policy::Reason reason,
                      const std::optional<std::vector<std::string>>& names, std::optional<SiteWay> way);
    std::optional<platform::NEFilterNewFlowVerdict> siteVerdict(
        const Connection& c, Policy::Reason reason, const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
        bool recheck);
    std::optional<platform::NEFilterDataVerdict> siteDataVerdict(
        const Connection& c, Policy::Reason reason, const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
        platform::ByteSpan data, std::optional<platform::Date> since, bool allNames, bool recheck);
    bool logSiteVerdict(const Connection& c, const std::string& site, const SiteExit::Verdict& verdict,
                        const std::shared_ptr<platform::NEFilterSocketFlow>& flow, std::optional<bool> blocked,
                        const FilterState::Carrier* carrier);
    platform::NEFilterNewFlowVerdict peekVerdict(const Connection& c,
                                                 const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    void markStart(const platform::UUID& flow);
    std::optional<platform::Date> takeStart(const platform::UUID& flow);
    bool goesThroughTunnel(const Connection& c);
    bool defaultRouteInTunnel();
    std::optional<std::string> tunnelInterface(const std::optional<std::string>& interface);
    void checkNetwork();
    static bool isResolverName(std::string_view host);
    std::vector<std::string> gateNames(const Connection& c);
    std::vector<std::string> allNames(const Connection& c);
    std::vector<std::string> markNames(const Connection& c);

    // --- Carried flows.
    bool carriedVerdict(const Connection& c, const FilterState::Carrier& carrier, bool quic);
    Policy::Decision decideCarried(const Connection& c, const FilterState::Carrier& carrier, bool quic);
    bool logCarried(const Connection& c, const FilterState::Carrier& carrier, const Policy::Decision& decision,
                    bool quic);
    struct CarrierRule {
        bool deniedOrInherits = false;
        std::optional<std::string> name;  // the forebear that passes the rule on
    };
    CarrierRule carrierRule(const FilterState::Carrier& carrier, const Policy& policy);
    bool checkCarriedSite(const Connection& c, const FilterState::Carrier& carrier, bool quic);
    std::vector<std::string> carriedNames(const std::optional<std::string>& host, platform::ByteSpan hello,
                                          const FilterState::Carrier* carrier, bool useCarrierHost);
    void findCarrier(const Connection& c, const platform::NEFilterFlow& flow);
    void matchCarrier(const Connection& c, const platform::NEFilterFlow& flow);
    platform::NEFilterNewFlowVerdict ownFlow(const Connection& c,
                                             const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    platform::NEFilterDataVerdict ownFlowData(const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                              platform::ByteSpan data);
    void closeCarriedProbe(platform::Date at);

    // --- QUIC flow naming.
    platform::NEFilterDataVerdict nameQUIC(const QUICNaming& naming,
                                           const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                           platform::ByteSpan data, uint64_t offset);

    // --- Split-route checks of flows.
    static std::optional<std::string> remoteName(const platform::NEFilterFlow& flow);
    bool closesSentPast(const Connection& c, const std::optional<std::string>& host);
    bool routeJustMade(const Connection& c);
    bool startNaming(const Connection& c, const platform::NEFilterFlow& flow);

    // --- Held for the client's route.
    platform::NEFilterDataVerdict holdForClientRoute(const Connection& c,
                                                     const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                     platform::ByteSpan data, std::optional<platform::Date> since,
                                                     const SiteExit& exit);
    void hold(const Pending& pending, const std::shared_ptr<platform::NEFilterFlow>& flow, bool paused, int64_t end,
              int64_t count);
    void resolveHeld(const platform::UUID& flow, bool fromTimer);
    void noteCarried(const std::string& ip, const std::string& port, bool udp, const std::vector<std::string>& names,
                     const FilterState::Carrier* carrier);
    std::optional<Holding> takeHoldingLocked(const platform::UUID& flow);
    void wentDirect(const Pending& pending, const std::shared_ptr<platform::NEFilterFlow>& flow);
    std::vector<std::string> pendingNames(const Pending& pending);

    // --- Kept site flows.
    std::optional<platform::NEFilterDataVerdict> keepSiteFlow(const Connection& c, Policy::Reason reason,
                                                              const std::vector<std::string>& names,
                                                              const std::shared_ptr<platform::NEFilterFlow>& flow,
                                                              int64_t sent, int64_t count, std::optional<SiteWay> way);
    platform::NEFilterDataVerdict keepVerifiedFlow(const Pending& pending,
                                                   const std::shared_ptr<platform::NEFilterFlow>& flow, int64_t sent,
                                                   int64_t count, std::optional<SiteWay> way);
    platform::NEFilterDataVerdict keptFlowData(const SiteFlow& siteFlow,
                                               const std::shared_ptr<platform::NEFilterFlow>& flow, uint64_t offset,
                                               platform::ByteSpan data);
    void touchSiteFlowLocked(const platform::UUID& flow, double now);
    int64_t passAllowance(int64_t sent, double elapsed);

private:
    // The flow's record, from the flow's facts and the provider's neighbours.
    // Whether the flow's program is known at once and the flow takes no branch
    // that reads processes or files: encrypted lookups, the system's own VPN.
    bool decidesAtOnce(const platform::NEFilterSocketFlow& flow);
    // Whether the flow's program is known at once (with its launchers
    // remembered when rules are inherited) and is none that is read again:
    // programs named by a system program or a parent, owners of tunnels
    // found only by a scan.
    bool programKnownAtOnce(const platform::NEFilterSocketFlow& flow);
    platform::NEFilterNewFlowVerdict newFlowVerdict(const Connection& c,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    Connection classify(const platform::NEFilterSocketFlow& flow, const std::optional<std::string>& host,
                        bool sniffed, bool hidden, const std::optional<Connection::Proxied>& proxied);
    // The new-flow branches.
    platform::NEFilterNewFlowVerdict secureConnectionVerdict(
        const Connection& c, const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    std::optional<platform::NEFilterNewFlowVerdict> carrierVerdict(
        const Connection& c, const platform::NEFilterSocketFlow& flow, const std::optional<std::string>& client,
        bool capable, bool webPort);
    platform::NEFilterNewFlowVerdict watchedVerdict(const Connection& c, const platform::NEFilterSocketFlow& flow,
                                                    Policy::Reason reason, bool tunnelDefault, bool capable);
    platform::NEFilterNewFlowVerdict ordinaryVerdict(const Connection& c,
                                                     const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    std::optional<platform::NEFilterNewFlowVerdict> lookupVerdict(const Connection& c,
                                                                  const platform::NEFilterSocketFlow& flow);
    platform::NEFilterNewFlowVerdict refusedVerdict(const Connection& c);
    platform::NEFilterNewFlowVerdict blockedVerdict(const Connection& c,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    platform::NEFilterNewFlowVerdict allowedVerdict(const Connection& c, Policy::Reason reason,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    // A held flow's verdict once its program's answer came: `wait` counts as a block.
    template <typename Verdict>
    Verdict resumedVerdict(const Connection& c, const NewFlowResume& context, bool& keptByGuard);
    // The flow of a closing decision is unpaired from its carrier; any other
    // flow into the tunnel is recorded as one.
    void recordOrMatchCarrier(const Connection& c, const platform::NEFilterFlow& flow,
                              const std::optional<platform::Bytes>& hello, bool helloRead);
    bool refusalPasses(const Connection& c);

    // The outbound data branches.
    platform::NEFilterDataVerdict namingData(const platform::NEFilterSocketFlow& flow, platform::ByteSpan bytes);
    platform::NEFilterDataVerdict learningData(const Learning& entry, const platform::NEFilterSocketFlow& flow,
                                               platform::ByteSpan bytes);
    platform::NEFilterDataVerdict pendingData(const Pending& pending,
                                              const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                              uint64_t offset, platform::ByteSpan bytes);
    platform::NEFilterDataVerdict carriedData(const platform::NEFilterSocketFlow& flow, platform::ByteSpan bytes);
    // A client's flow paired with the carrier it carries, judged as that carrier.
    platform::NEFilterDataVerdict carriedClientVerdict(const platform::NEFilterSocketFlow& flow,
                                                       platform::ByteSpan bytes,
                                                       const std::optional<std::string>& name,
                                                       const FilterState::Carrier& carrier, bool useCarrierHost,
                                                       const std::string& ip, const std::string& port);
    // The interface that owns the flow's local address, when that is an address.
    std::optional<std::string> localInterface(const platform::NEFilterSocketFlow& flow);
    platform::NEFilterDataVerdict namedFlowVerdict(const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                   uint64_t offset, platform::ByteSpan bytes);
    platform::NEFilterDataVerdict deniedData(const Connection& c,
                                             const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    platform::NEFilterDataVerdict allowedData(const Connection& c, Policy::Reason reason,
                                              const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                              uint64_t offset, platform::ByteSpan bytes,
                                              std::optional<platform::Date> since, bool everyName);
    void resumeNamedFlow(const NewFlowResume& context);

    // Lookups carried in flows.
    bool isLookupFlow(const platform::NEFilterSocketFlow& flow);
    // A lookup flow whose asker is known at once, is not this process and
    // builds no secure connection: its judgement proposes no program.
    bool readsLookupAtOnce(const platform::NEFilterSocketFlow& flow);
    // What a lookup's chunk reads beyond memory: `memory` answers none where
    // a step would ask the kernel for a route or record a lookup the policy
    // does not allow (its block log, the proposal of its program).
    enum class Reading { any, memory };
    std::optional<platform::NEFilterDataVerdict> lookupData(const platform::NEFilterSocketFlow& flow,
                                                            platform::ByteSpan bytes, Reading reading);
    std::optional<platform::NEFilterDataVerdict> judgedLookup(const platform::NEFilterSocketFlow& flow,
                                                              platform::ByteSpan bytes, Reading reading);
    // The flow waits in a table whose step reads its outbound bytes.
    bool watchedOutbound(const platform::UUID& flow);

    // The site gate.
    static bool isExempt(Policy::Reason reason);
    std::optional<platform::NEFilterNewFlowVerdict> closedNewFlow(
        const Connection& c, const std::shared_ptr<platform::NEFilterSocketFlow>& flow, const std::string& site,
        const SiteExit::Verdict& verdict);
    // Run once by the add-on when a site's exit settled: the gate runs again
    // 0.02 s later on the global queue, while the provider exists.
    std::function<void()> newFlowSettle(const Connection& c, Policy::Reason reason,
                                        const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    platform::NEFilterNewFlowVerdict settledNewFlowVerdict(const Connection& c, Policy::Reason reason,
                                                           const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    std::function<void()> dataSettle(const Connection& c, Policy::Reason reason,
                                     const std::shared_ptr<platform::NEFilterSocketFlow>& flow, platform::Bytes data,
                                     std::optional<platform::Date> since,
                                     std::optional<std::vector<std::string>> names);
    platform::NEFilterDataVerdict settledDataVerdict(const Connection& c, Policy::Reason reason,
                                                     const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                     platform::ByteSpan data, std::optional<platform::Date> since,
                                                     const std::optional<std::vector<std::string>>& names);
    // Stores a start mark, bounded to 4096.
    void storeStart(const platform::UUID& flow, platform::Date at);
    platform::NEFilterNewFlowVerdict startQUICNaming(const Connection& c, Policy::Reason reason,
                                                     const platform::NEFilterFlow& flow);
    bool mayKeep(const Connection& c, Policy::Reason reason, const std::vector<std::string>& names);
    // Whether one of `keys` was carried since shortly before `since`; takes
    // the state's into-tunnel lock, so never call it holding `holdLock`.
    bool carriedSince(const std::vector<std::string>& keys, platform::Date since);
    // The verdict of a held flow once its route showed; none when it is not resumed.
    std::optional<platform::NEFilterDataVerdict> heldVerdict(const Holding& held, bool carried);

    // Local proxy flows.
    Policy::Path proxiedPath(const ProxyWatch::Holder& holder, const std::optional<std::string>& address);
    // The flow decided again by its proxy's holder when its request named no target.
    Connection unnamedTarget(const Connection& c, const platform::NEFilterSocketFlow& flow);
    platform::NEFilterDataVerdict loggedVerdict(const Connection& c);
    platform::NEFilterDataVerdict unreadableRequest(const Connection& c,
                                                    const std::shared_ptr<platform::NEFilterSocketFlow>& flow);
    platform::NEFilterDataVerdict proxyRequestEnd(const ProxyFlow& proxyFlow, const ProxyRequest& request,
                                                  const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                  platform::ByteSpan bytes);
    platform::NEFilterDataVerdict followedRequest(const ProxyFollow& follow,
                                                  const std::shared_ptr<platform::NEFilterSocketFlow>& flow,
                                                  platform::ByteSpan bytes);
    platform::NEFilterDataVerdict followedChunk(const ProxyFollow& follow, const platform::NEFilterFlow& flow,
                                                platform::ByteSpan bytes);
    void storeProxyFollow(ProxyFollow follow, const platform::NEFilterFlow& flow);
    // A flow to a remote target that may be recorded as a carrier into the tunnel.
    static bool hasCarrierTarget(const Connection& c);
    void recordCarrier(const Connection& c, const platform::NEFilterFlow& flow,
                       const std::optional<platform::Bytes>& hello = std::nullopt, bool helloRead = false);
    bool blockPassesAsClient(const Connection& c);
    // With traffic reports when the add-on follows the flow.
    template <typename Verdict>
    Verdict withReports(Verdict verdict, const Connection& c, const platform::NEFilterFlow& flow);
    template <typename Verdict>
    Verdict guarded(Verdict verdict, Policy::Reason reason, const Connection& c,
                    const std::shared_ptr<platform::NEFilterFlow>& flow, const std::function<Verdict()>& refuse,
                    const std::function<Verdict()>& pause);
    void proposeGuardedProgram(const Connection& c, bool listsClose);
    bool sendsIntoTunnelItself(const Connection& c, const platform::NEFilterFlow& flow);
    void noteSignIn(const Connection& c);
    bool isOwnProcess(const AppIdentity& identity) const;
    bool addOnYields() const;

    // The rule application steps, all on the main queue.
    void scheduleRulesRefresh(double at);
    void refreshRulesNow();
    void refreshEnded(std::optional<platform::NEFilterError> error, const SystemRules& rules, double startedAt,
                      bool changed);
    void firstApplicationEnded(std::optional<platform::NEFilterError> error, const SystemRules& rules);
    void afterApplication(bool ok);
    // Settles the flows the guard held for the rules: released ones with
    // their verdicts, refused ones as their decision says.
    void resumeHeld(const std::vector<TunnelGuard::Held>& released, const std::vector<TunnelGuard::Held>& refused);
    // Never sooner than 0.02 s after the flow was held.
    void resumeAfterHold(const TunnelGuard::Held& held, const platform::NEFilterResumeVerdict& verdict);
    void raiseTook(int64_t count);
    // Hands `rules` to the system; `ended` runs with its answer on the host's thread.
    void applyRules(const SystemRules& rules, std::function<void(std::optional<platform::NEFilterError>)> ended);
    // A closure that asks this provider, while it exists, for a refresh after `seconds`.
    std::function<void()> refreshAfter(double seconds);
    static double uptime();

    const Neighbours neighbours;
    const FlowNeighbours flowNeighbours;
    const platform::Logger log;
    // The block log's events and the decisions' log lines, off the deciding thread.
    const std::shared_ptr<DecisionLog> decisionLog;

    // Fields in their declaration order.
    FilterState& state;
    const std::shared_ptr<FilterAddOn> addOn;  // never changes

    platform::CheckedMutex limitLock{"FilterProvider.limitLock"};
    RuleLimit limit;  // guarded by limitLock

    // Main queue only.
    std::optional<double> rulesDue;  // uptime
    bool applying = false;
    bool applyAgain = false;
    double retryDelay = 0;
    double lastApplied = 0;  // uptime
    std::optional<SystemRules> inForce;
    bool stopped = false;

    FlowTable<Learning> learning{tableMost, tableStale};
    platform::CheckedMutex learningLock{"FilterProvider.learningLock"};
    FlowTable<> naming{tableMost, tableStale};
    platform::CheckedMutex namingLock{"FilterProvider.namingLock"};
    FlowTable<CarriedFlow> carriedFlows{tableMost, tableStale};
    platform::CheckedMutex carriedLock{"FilterProvider.carriedLock"};
    FlowTable<ProxyFlow> proxyFlows{tableMost, tableStale};
    FlowTable<ProxyNext> proxyNext{tableMost, tableStale};
    FlowTable<ProxyFollow> proxyFollow{tableMost, tableStale};
    platform::CheckedMutex proxyLock{"FilterProvider.proxyLock"};  // one lock for the three proxy tables
    FlowTable<Pending> verifying{tableMost, tableStale};
    platform::CheckedMutex verifyLock{"FilterProvider.verifyLock"};
    std::unordered_map<platform::UUID, Holding> holding;
    std::map<std::string, std::set<platform::UUID>> holdingAt;
    platform::CheckedMutex holdLock{"FilterProvider.holdLock"};  // one lock for `holding` and `holdingAt`
    FlowTable<QUICNaming> quicNaming{tableMost, tableStale};
    platform::CheckedMutex quicLock{"FilterProvider.quicLock"};
    FlowTable<SiteFlow> siteFlows{longTableMost, longTableStale};
    platform::CheckedMutex siteFlowLock{"FilterProvider.siteFlowLock"};
    FlowTable<PausedFlow> pausedFlows{longTableMost, longTableStale};
    platform::CheckedMutex pausedFlowLock{"FilterProvider.pausedFlowLock"};
    std::unordered_map<platform::UUID, platform::Date> started;
    platform::Date startedSwept{-1e300};  // the distant past
    platform::CheckedMutex startedLock{"FilterProvider.startedLock"};
    // The network's last fingerprint (the process has one provider).
    std::optional<std::vector<std::string>> networkPrint;
    platform::CheckedMutex networkPrintLock{"FilterProvider.networkPrintLock"};
};

}  // namespace fenwarden
