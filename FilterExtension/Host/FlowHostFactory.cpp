#include "FilterExtension/Host/FlowHostFactory.h"

#include "FenwardenFilter/FilterState/FilterState.h"
#include "Platform/ContentFilter/Netfilter/NetfilterFlowHost.h"

namespace fenwarden {

std::shared_ptr<platform::FlowHostControl> FlowHostFactory::make() {
    // Asked only once the filter runs, when the environment is configured.
    return platform::NetfilterFlowHost::make(
        {.failsClosed = [] { return failsClosed(FilterState::shared().currentPolicy()); },
         .owners = std::make_shared<platform::SocketOwners>(platform::SocketOwners::standardSystem())});
}

bool FlowHostFactory::failsClosed(const Policy& policy) {
    return policy.mode == Policy::Mode::enforce && policy.listMode == Policy::ListMode::allowlist;
}

}  // namespace fenwarden
