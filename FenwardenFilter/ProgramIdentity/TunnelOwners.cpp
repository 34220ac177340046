#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

namespace fenwarden {

TunnelOwners& TunnelOwners::shared() {
    static TunnelOwners* const owners = new TunnelOwners;  // never freed: asked until the process ends
    return *owners;
}

void TunnelOwners::refresh(int32_t, uint64_t, bool, double) {
    std::lock_guard scanning(scanningLock);
}

std::vector<TunnelOwners::Owner> TunnelOwners::currentOwners() const {
    std::lock_guard guard(lock);
    return owners;
}

bool TunnelOwners::owns(const std::optional<AppIdentity>&) const {
    return false;
}

}  // namespace fenwarden
