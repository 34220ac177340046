#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"

#include <mutex>

namespace fenwarden {
namespace {

struct NativeChange {
    std::mutex lock;
    std::function<void()> nativeChanged;
};

NativeChange& nativeChange() {
    static auto* const change = new NativeChange;  // never freed: read by the watch until the process ends
    return *change;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> NetworkSettings::nativeVPNs() {
    return std::nullopt;
}

}  // namespace fenwarden

namespace fenwarden {

void NetworkSettings::setNativeChanged(std::function<void()> nativeChanged) {
    auto& change = nativeChange();
    std::lock_guard guard(change.lock);
    change.nativeChanged = std::move(nativeChanged);
}

}  // namespace fenwarden
