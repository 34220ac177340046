#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"

namespace fenwarden {

ProxyWatch& ProxyWatch::shared() {
    static ProxyWatch* const watch = new ProxyWatch;  // never freed: watches until the process ends
    return *watch;
}

ProxyWatch::State ProxyWatch::state(platform::Date, bool) const {
    return {};
}

std::optional<ProxyWatch::Found> ProxyWatch::found(const std::optional<std::string>&,
                                                   const std::optional<std::string>&,
                                                   const std::optional<std::string>&) {
    return std::nullopt;
}

void ProxyWatch::noteSelfCheckFlow(const std::optional<std::string>&, const std::optional<std::string>&) {}

std::optional<platform::Date> ProxyWatch::clientAt() const {
    return std::nullopt;
}

bool ProxyWatch::udpRelayActive(bool, platform::Date) const {
    return false;
}

std::string_view toString(ProxyWatch::Holder::Kind kind) {
    switch (kind) {
        case ProxyWatch::Holder::Kind::client: return "client";
        case ProxyWatch::Holder::Kind::program: return "program";
        case ProxyWatch::Holder::Kind::unknown: return "unknown";
        case ProxyWatch::Holder::Kind::device: return "device";
        case ProxyWatch::Holder::Kind::internet: return "internet";
    }
    return "unknown";
}

void ProxyWatch::onChange(std::function<void()> callback) {
    std::lock_guard guard(lock);
    changed = std::move(callback);
}

}  // namespace fenwarden
