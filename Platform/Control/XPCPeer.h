#pragma once

#include <functional>
#include <optional>

#include <sys/types.h>

#include "Platform/Identity/CodeIdentity.h"

namespace platform {

// The process at the other end of a control connection, as the kernel saw it
// when the connection was made (SO_PEERCRED).
struct XPCPeer {
    uid_t uid = uid_t(-1);  // effective user id
    gid_t gid = gid_t(-1);  // effective group id
    pid_t pid = 0;
    // Empty when the program could not be identified (the process ended or
    // its executable could not be read).
    std::optional<CodeIdentity> identity;

    bool operator==(const XPCPeer&) const = default;
};

// Identifies the program of a peer process. `pidfd` refers to the peer
// process, taken when the connection was made; it is valid for the call only.
// Tests replace the real lookup (CodeIdentity::ofProcess) with one of their own.
using XPCIdentityLookup = std::function<std::optional<CodeIdentity>(pid_t pid, int pidfd)>;

}  // namespace platform
