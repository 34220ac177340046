#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

class TunnelOwners;

// Who the program behind a flow is. Only the fields the filter state reads
// are declared so far; how they are found for a process belongs to the
// program identity issue.
struct AppIdentity {
    std::optional<std::string> identifier;      // signing identifier
    std::optional<std::string> bundle;          // bundle identifier
    std::optional<uint32_t> euid;               // effective user id
    std::optional<int32_t> pid;
    std::optional<std::string> path;
    std::optional<std::string> team;            // team identifier
    std::optional<std::string> toldIdentifier;
    // The team when the program has one, else "apple" for a system program,
    // else "code:" or "file:" followed by a hexadecimal hash.
    std::optional<std::string> signer;
    bool isApple = false;
    bool isTunnelProvider = false;
    bool appCarriesTunnelProvider = false;
    bool runsAsRoot = false;  // the process's effective user is root

    bool operator==(const AppIdentity&) const = default;

    // Made by this project's own team; false when either team is unknown.
    bool isOwn() const;
    // A tunnel provider not of the system; or a process of another maker
    // running as root that owns a tunnel interface (any such process when the
    // filter cannot look into others).
    bool holdsTunnel(bool sandboxed, const TunnelOwners& owners) const;

    // The identity of the process a 32-byte audit token names; the empty
    // identity for any other length. Until processes are read, only the ids
    // the token itself carries are known.
    static AppIdentity identify(platform::ByteSpan token);

    // The team of the running program's own signature, read once; none when
    // it cannot be read.
    static const std::optional<std::string>& ownTeam();
};

}  // namespace fenwarden
