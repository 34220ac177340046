// The client scan's standard neighbours: the add-on, the shared filter state
// and the tunnel owners. They reach up to the filter state, so they are put
// together here.

#include "FenwardenFilter/ProgramIdentity/ClientScan.h"

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

namespace fenwarden {

ClientScan::Neighbours ClientScan::standardNeighbours() {
    Neighbours neighbours;
    neighbours.yields = [] {
        const auto addOn = FilterEnvironment::addOn();
        return addOn && addOn->yields();
    };
    neighbours.sandboxed = [] { return FilterEnvironment::current().sandboxed; };
    neighbours.isKnownClient = [](const std::string& key) {
        auto& state = FilterState::shared();
        std::lock_guard guard(state.lock);
        return state.isKnownClientLocked(key);
    };
    neighbours.proposeClient = [](const std::string& key, const std::optional<std::string>& signer) {
        FilterState::shared().proposeClient(key, signer, std::nullopt, false, false);
    };
    neighbours.refreshTunnelOwners = [] { TunnelOwners::shared().refresh(std::nullopt, 0); };
    return neighbours;
}

}  // namespace fenwarden
