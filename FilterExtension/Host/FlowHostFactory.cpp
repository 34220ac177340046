#include "FilterExtension/Host/FlowHostFactory.h"

#include <unistd.h>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "Platform/ContentFilter/Netfilter/NetfilterFlowHost.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

std::shared_ptr<platform::FlowHostControl> FlowHostFactory::make() {
    // The packet path's queues and rules are root's alone. A queue that will
    // not bind is told when the filter starts.
    if (geteuid() != 0) {
        // Made before the filter's environment, whose log it cannot use yet.
        platform::Logger("tech.tavrin.fenwarden", "host").log("the filter needs root to reach the packet path");
        return nullptr;
    }
    // Asked only once the filter runs, when the environment is configured.
    // The policy is read only for a lookup that ran over the limit.
    return platform::NetfilterFlowHost::make(
        {.failsClosed = [] { return failsClosed(FilterState::shared().currentPolicy()); },
         .owners = std::make_shared<platform::SocketOwners>(
             platform::SocketOwners::standardSystem(), platform::SocketOwners::lookupLimit,
             [] { return keepsLateOwners(FilterState::shared().currentPolicy()); })});
}

bool FlowHostFactory::failsClosed(const Policy& policy) {
    return policy.mode == Policy::Mode::enforce && policy.listMode == Policy::ListMode::allowlist;
}

bool FlowHostFactory::keepsLateOwners(const Policy& policy) {
    return policy.mode != Policy::Mode::off && policy.listMode && !policy.deniedApps.empty();
}

}  // namespace fenwarden
