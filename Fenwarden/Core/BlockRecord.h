#pragma once

// One row of the log of blocked connections, with the texts that tell the
// user why the connection was blocked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct BlockRecord {
    enum class Reason {
        noSecureConnection,
        excluded,
        bypassed,
        denied,
        closed,
        noRoom,
        siteNotMet,
        siteUnverified,
        siteUnmeasurable,
    };

    platform::Date time{};
    std::string target{};  // host, else address, else "?"
    std::string app{};     // display name
    Reason reason = Reason::noSecureConnection;
    Policy::ListMode listMode = Policy::ListMode::allowlist;
    int64_t count = 1;
    std::optional<std::string> appID{};
    bool appKnown = false;
    std::optional<std::string> country{};
    std::optional<std::string> site{};
    // One code, or several joined by "," when `siteInTurn`.
    std::optional<std::string> siteCountry{};
    bool siteInTurn = false;
    std::optional<std::string> launchedBy{};
    std::optional<std::string> viaProxy{};  // "device", "internet", "program" or another kind
    std::optional<std::string> proxyOwner{};

    // Identifies a row for a view, not a record: records that differ only in
    // `count` share it, so it is never a key.
    std::string id() const;

    std::string reasonTitle() const;
    // The program, and the program that launched it when that one's rule
    // blocked it.
    std::string programTitle() const;
    std::string explanation() const;

    bool operator==(const BlockRecord&) const = default;
};

std::string_view toString(BlockRecord::Reason reason);

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::BlockRecord> {
    size_t operator()(const fenwarden::BlockRecord& record) const noexcept;
};
