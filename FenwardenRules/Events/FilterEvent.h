#pragma once

// One decision of the filter that the user may want to see: a connection or
// DNS lookup that was blocked, or would have been had the filter enforced.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Time/Date.h"

namespace fenwarden {

struct FilterEvent {
    platform::Date time;
    std::optional<std::string> host;  // for a DNS lookup, the name looked up
    std::optional<std::string> ip;
    std::optional<std::string> port;  // decimal; "53" for DNS lookups
    std::optional<std::string> app;   // the program, as the caller names it
    bool blocked = false;             // false: only observed
    int64_t count = 1;                // how many like events this one stands for
    std::optional<bool> excluded;     // the secure connection excluded the address from its routes
    std::optional<bool> bypassed;     // the program went past the secure connection
    std::optional<std::string> listMode;
    std::optional<bool> denied;       // the program is "Always Blocked"
    std::optional<bool> closed;       // the address is "Always Blocked"
    std::optional<bool> noRoom;       // too many connections through the tunnel at once
    std::optional<bool> own;          // signed by the extension's own team
    std::optional<std::string> site;  // the watched site whose exit check decided
    std::optional<std::string> siteState;
    std::optional<std::string> siteCountry;
    std::optional<bool> siteInTurn;
    std::optional<std::string> launchedBy;
    std::optional<std::string> viaProxy;  // the kind of the local proxy's holder
    std::optional<std::string> proxyOwner;

    FilterEvent(platform::Date time, std::optional<std::string> host, std::optional<std::string> ip,
                std::optional<std::string> port, std::optional<std::string> app, bool blocked, int64_t count,
                std::optional<bool> excluded, std::optional<std::string> listMode);

    bool operator==(const FilterEvent&) const = default;

    // The host, else the address, else "?".
    std::string_view target() const;
    // The event's reasons, comma-separated: the key, with `target` and `app`,
    // by which repeats are found.
    std::string why() const;

    // "time", "blocked" and "count" are required; every other key may be
    // missing or null; a mistyped key fails the record.
    static std::optional<FilterEvent> fromJSON(const nlohmann::json& json);
};

// Fields in declaration order in an ordered_json; optional ones only when present.
void to_json(nlohmann::json& json, const FilterEvent& event);
void to_json(nlohmann::ordered_json& json, const FilterEvent& event);

}  // namespace fenwarden
