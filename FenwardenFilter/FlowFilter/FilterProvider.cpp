/*
 * Runs the start and stop of the socket filter, handles its flow reports and binds the shared
 * services it calls. `startFilter` queues a reset of the rule state, installs listeners that ask
 * for a rule refresh, loads saved state and then applies the system rules, whose answer completes
 * the start. `stopFilter` turns filtering off, writes out logs and state, and completes last. The
 * listeners hold the provider weakly and do nothing once it is gone.
 */
#include "FenwardenFilter/FlowFilter/FilterProvider.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/FlowFilter/SystemRulesBuilder.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/Lineage.h"
#include "FenwardenRules/Addresses/NAT64.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// Clamps before the cast, which would turn a count above the signed maximum negative: 2^63 becomes
// 2^63 - 1.
int64_t byteCount(uint64_t count) {
    return static_cast<int64_t>(std::min<uint64_t>(count, std::numeric_limits<int64_t>::max()));
}

}  // namespace

// Each closure looks up its shared service when it is called, so building the set touches none of
// them.
FilterProvider::Neighbours FilterProvider::Neighbours::standard() {
    Neighbours services;
    services.installNAT64Reader = [] { NAT64::readPrefixes([] { return Interfaces::shared().nat64Prefixes(); }); };
    services.nat64NetworkChanged = [] { NAT64::networkChanged(); };
    services.watchRoutes = [](TunnelGuard::Listeners listeners) {
        TunnelGuard::shared().watchRoutes(std::move(listeners));
    };
    services.setNativeChanged = [](std::function<void()> callback) {
        NetworkSettings::shared().setNativeChanged(std::move(callback));
    };
    services.setProxyChanged = [](std::function<void()> callback) { ProxyWatch::shared().onChange(std::move(callback)); };
    services.loadGuard = [] { return TunnelGuard::shared().load(); };
    services.loadLineage = [] { Lineage::shared().load(); };
    services.startClientScan = [] { ClientScan::shared().startClientScan(); };
    services.flushBlockLog = [] {
        BlockLog& log = BlockLog::shared();
        // Returns only once the flush has run on the block log's own queue, which `stopFilter`
        // needs before it completes.
        log.queue().sync([&log] { log.flush(); });
    };
    services.saveNames = [] { LookedUpNames::shared().save(); };
    services.saveGuard = [] { TunnelGuard::shared().save(); };
    services.saveLineage = [] { Lineage::shared().save(); };
    services.guardFlowClosed = [](const platform::UUID& flow, platform::Date now) {
        return TunnelGuard::shared().flowClosed(flow, now);
    };
    services.appendToBlockLog = [](const FilterEvent& event) { BlockLog::shared().append(event); };
    services.buildSystemRules = [](std::optional<int64_t> cap) {
        // Made at the first call, shared by later ones and never destroyed, so it stays valid
        // while the process exits.
        static const SystemRulesBuilder* const builder =
            new SystemRulesBuilder(SystemRulesBuilder::Sources::standard(), TunnelGuard::shared(), FilterLog::main());
        return builder->build(cap);
    };
    services.rulesApplied = [](bool ok) {
        TunnelGuard& guard = TunnelGuard::shared();
        std::lock_guard hold(guard.lock);
        return guard.rulesAppliedLocked(ok);
    };
    services.earliestLingering = [] {
        TunnelGuard& guard = TunnelGuard::shared();
        std::lock_guard hold(guard.lock);
        return guard.earliestLingeringLocked();
    };
    services.startProxySelfCheck = [] { ProxyWatch::shared().startSelfCheck(); };
    return services;
}

// The provider needs shared ownership before it starts: without it `weak_from_this` is empty and
// the installed closures would do nothing.
std::shared_ptr<FilterProvider> FilterProvider::make() {
    return std::make_shared<FilterProvider>(FilterState::shared(), FilterEnvironment::addOn(), FilterLog::main(),
                                            Neighbours::standard(), FlowNeighbours::standard());
}

// The parameters hide the members of the same names and are already moved from when `decisionLog`
// is made, hence `this->`. This also relies on `neighbours` and `log` being declared before
// `decisionLog`.
FilterProvider::FilterProvider(FilterState& state, std::shared_ptr<FilterAddOn> addOn, platform::Logger log,
                               Neighbours neighbours, FlowNeighbours flowNeighbours)
    : neighbours(std::move(neighbours)),
      flowNeighbours(std::move(flowNeighbours)),
      log(std::move(log)),
      decisionLog(DecisionLog::make(this->log, this->neighbours.appendToBlockLog)),
      state(state),
      addOn(std::move(addOn)) {}

void FilterProvider::startFilter(platform::NEFilterErrorHandler completionHandler) {
    const std::weak_ptr<FilterProvider> weak = weak_from_this();
    // Queued before the first application below, whose bookkeeping also runs on the main queue.
    platform::DispatchQueue::main().async([weak] {
        if (auto self = weak.lock()) {
            self->stopped = false;
            self->inForce.reset();
            self->applying = true;
            self->applyAgain = false;
        }
    });
    // Also forgets the VPN client endpoints frozen at the last start.
    state.setRulesChange(refreshAfter(rulesChangeDelay));
    neighbours.installNAT64Reader();
    checkNetwork();
    neighbours.watchRoutes(TunnelGuard::Listeners{
        [weak, nat64NetworkChanged = neighbours.nat64NetworkChanged] {
            if (auto self = weak.lock()) {
                nat64NetworkChanged();
                self->checkNetwork();
            }
        },
        refreshAfter(0)});
    neighbours.setNativeChanged(refreshAfter(0));
    neighbours.setProxyChanged(refreshAfter(0));
    // Loaded before the rules are first applied, since the standard rules builder works with this
    // same guard.
    if (const int64_t taken = neighbours.loadGuard(); taken > 0) {
        log.log("guarding %ld targets of the filter before", taken);
    }
    state.markRunning();
    if (addOn) neighbours.loadLineage();
    neighbours.startClientScan();
    // The filter state and the add-on outlive the provider; the start completes even when the provider is gone.
    applySystemRules([filterState = &state, addOn = addOn,
                      completionHandler = std::move(completionHandler)](std::optional<platform::NEFilterError> error) {
        // On an error filtering is set to off and the add-on hears of no start, yet the host still
        // gets its answer.
        filterState->setFiltering(!error);
        if (!error && addOn) addOn->started();
        completionHandler(error);
    });
}

void FilterProvider::stopFilter(platform::NEProviderStopReason reason, std::function<void()> completionHandler) {
    log.log("filter stopped: %{public}s", platform::toString(reason));
    state.setFiltering(false);
    // These fields belong to the main queue, so the stop only queues the change. The reset of a
    // start just before was queued earlier, so `stopped` still ends up true.
    platform::DispatchQueue::main().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->stopped = true;
            self->inForce.reset();
        }
    });
    state.clearRunning();
    // Must precede the block log's flush: draining the decisions appends their blocked events to
    // that log, and a flush made first would miss them.
    decisionLog->flush();
    neighbours.flushBlockLog();
    neighbours.saveNames();
    neighbours.saveGuard();
    if (addOn) neighbours.saveLineage();
    if (addOn) addOn->stopped();
    // A change made just before the stop is on disk when the process ends.
    state.finishSaves();
    completionHandler();
}

// A closed flow goes to the guard first, which may ask for a later rule refresh, and then to the
// add-on with its byte counts. Statistics reach the add-on alone; other events, and reports
// without a flow, change nothing.
void FilterProvider::handle(const platform::NEFilterReport& report) {
    if (!report.flow) return;
    const bool closed = report.event == platform::NEFilterReportEvent::flowClosed;
    const auto& flow = report.flow->identifier();
    if (closed && neighbours.guardFlowClosed(flow, platform::Clock::current().now())) {
        refreshRules(guardedCloseDelay);
    }
    if (addOn && (closed || report.event == platform::NEFilterReportEvent::statistics)) {
        addOn->traffic(flow, byteCount(report.bytesOutboundCount), byteCount(report.bytesInboundCount), closed);
    }
}

// The delay counts from when the returned closure runs, not from this call: the rules change
// listener, made with 1, asks for a refresh within a second of each change.
std::function<void()> FilterProvider::refreshAfter(double seconds) {
    return [weak = weak_from_this(), seconds] {
        if (auto self = weak.lock()) self->refreshRules(seconds);
    };
}

}  // namespace fenwarden
