#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"

namespace fenwarden {

ProxyWatch& ProxyWatch::shared() {
    static ProxyWatch* const watch = new ProxyWatch;  // never freed: watches until the process ends
    return *watch;
}

ProxyWatch::State ProxyWatch::state(platform::Date, bool) const {
    return {};
}

void ProxyWatch::onChange(std::function<void()> callback) {
    std::lock_guard guard(lock);
    changed = std::move(callback);
}

}  // namespace fenwarden
