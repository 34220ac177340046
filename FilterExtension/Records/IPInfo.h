#pragma once

// One external (exit) address as the outside world sees it: the reply of
// the external-address call, and what the application keeps per watched
// site.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

struct IPInfo {
    // Numeric IPv4 or IPv6 text.
    std::string ip{};
    // Two-letter code; empty when none was found.
    std::string country{};
    // The network that holds the address; empty when none was found.
    std::string org{};
    std::optional<std::string> region{};
    // True when the secure connection's server determined the address.
    std::optional<bool> byServer{};
    // The countries the site sees in turn, when there is more than one.
    std::optional<std::vector<std::string>> countries{};

    static std::optional<IPInfo> fromJSON(const nlohmann::json& json);
    bool operator==(const IPInfo&) const = default;

    // Whether numeric address text names an address that can be an exit on
    // the internet: not private, shared, loopback, link-local, unspecified
    // or multicast. Text that is no numeric address is not public.
    static bool isPublicAddress(std::string_view text);
};

void to_json(nlohmann::json& json, const IPInfo& info);

}  // namespace fenwarden
