#include "FenwardenFilter/SystemRules/TunnelGuard.h"

namespace fenwarden {

TunnelGuard& TunnelGuard::shared() {
    static TunnelGuard* const guard = new TunnelGuard;  // never freed: guards flows until the process ends
    return *guard;
}

bool TunnelGuard::holdsEntries() {
    std::lock_guard guard(lock);
    return !open.empty() || !lingering.empty() || !inherited.empty();
}

void TunnelGuard::watchRoutes(Listeners newListeners) {
    std::lock_guard guard(lock);
    listeners = std::move(newListeners);
}

int64_t TunnelGuard::load() {
    return 0;
}

void TunnelGuard::save() {}

bool TunnelGuard::flowClosed(const platform::UUID&, platform::Date) {
    return false;
}

std::string TunnelGuard::Target::text() const {
    return (kind == Kind::port ? "port " : "address ") + value;
}

TunnelGuard::Opened TunnelGuard::flowOpened(const Opening&) {
    return Opened::notGuarded;
}

void TunnelGuard::removeFlowLocked(const platform::UUID&) {}

uint64_t TunnelGuard::currentEpoch() {
    std::lock_guard guard(lock);
    return epoch;
}

}  // namespace fenwarden
