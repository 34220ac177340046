#pragma once

// The state of the split routes, carried in the status reply while split
// routes are switched on in the configuration.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

struct SplitRoutesReport {
    // A site off the list let through directly at the address of a listed one.
    struct Shared {
        std::string site{};
        std::string listed{};

        static std::optional<Shared> fromJSON(const nlohmann::json& json);
        bool operator==(const Shared&) const = default;
    };

    bool active = false;
    // Looked-up addresses of listed sites routed past the tunnel.
    int64_t sites = 0;
    // Address ranges of the list routed past the tunnel.
    int64_t networks = 0;
    // "noNetwork" or "refused"; absent when there is no problem.
    std::optional<std::string> problem{};
    // Names of the list that did not fit into the resolver entry.
    std::optional<int64_t> leftOut{};
    // Whether the routes ask for the DNS proxy; absent until they first settle.
    std::optional<bool> dnsProxy{};
    // Newest first; absent when there are none.
    std::optional<std::vector<Shared>> shared{};

    static std::optional<SplitRoutesReport> fromJSON(const nlohmann::json& json);
    bool operator==(const SplitRoutesReport&) const = default;
};

void to_json(nlohmann::json& json, const SplitRoutesReport::Shared& shared);
void to_json(nlohmann::json& json, const SplitRoutesReport& report);

}  // namespace fenwarden
