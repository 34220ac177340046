#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"

namespace fenwarden {

TunnelOwners& TunnelOwners::shared() {
    static TunnelOwners* const owners = new TunnelOwners;  // never freed: asked until the process ends
    return *owners;
}

void TunnelOwners::refresh(int32_t, uint64_t, bool, double) {
    std::lock_guard scanning(scanningLock);
}

bool TunnelOwners::refreshUnlessScanning(int32_t pid, uint64_t started, bool force, double maxAge) {
    std::unique_lock scanning(scanningLock, std::try_to_lock);
    if (!scanning) return false;
    scanning.unlock();
    // Another refresh may slip in here; refreshing twice is harmless.
    refresh(pid, started, force, maxAge);
    return true;
}

std::vector<TunnelOwners::Owner> TunnelOwners::currentOwners() const {
    std::lock_guard guard(lock);
    return owners;
}

bool TunnelOwners::owns(const std::optional<AppIdentity>&) const {
    return false;
}

}  // namespace fenwarden
