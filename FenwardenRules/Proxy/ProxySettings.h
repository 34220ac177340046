#pragma once

// The system's proxy configuration reduced to what the filter needs: the
// switched-on proxy endpoints and whether automatic configuration is on.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

// One proxy endpoint: host trimmed and lower-cased, port as decimal text.
struct ProxyPair {
    std::string host;
    std::string port;

    bool operator==(const ProxyPair&) const = default;
};

// {"host": text, "port": text}; both keys required.
void to_json(nlohmann::json& json, const ProxyPair& pair);
void from_json(const nlohmann::json& json, ProxyPair& pair);

// The status report's `proxyUnchecked` of a proxy that a file of automatic
// setup chooses: the filter reports it, the application shows it.
inline constexpr std::string_view proxyUncheckedAutoConfig = "autoConfig";

struct ProxySettings {
    std::vector<ProxyPair> pairs;  // in the order found, without duplicates
    bool autoConfig = false;       // a configuration script or automatic discovery is on

    bool isEmpty() const { return pairs.empty() && !autoConfig; }
    bool operator==(const ProxySettings&) const = default;

    // Reads the proxy dictionary (text keys, values of any type) and the
    // per-interface dictionaries under "__SCOPED__" of the live interfaces.
    // Never fails: whatever it cannot use it skips.
    static ProxySettings parse(const nlohmann::json& dictionary, const std::set<std::string>& liveInterfaces);
};

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::ProxyPair> {
    size_t operator()(const fenwarden::ProxyPair& pair) const noexcept {
        const size_t host = std::hash<std::string>()(pair.host);
        return host ^ (std::hash<std::string>()(pair.port) + 0x9e3779b97f4a7c15ULL + (host << 6) + (host >> 2));
    }
};
