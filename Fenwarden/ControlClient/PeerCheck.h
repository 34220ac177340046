#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <sys/types.h>

#include "Platform/Control/XPCPeer.h"
#include "Platform/Identity/CodeIdentity.h"

namespace fenwarden {

// What the application can find out about the process behind the daemon's
// socket. An account other than root cannot read a root process's
// executable, so the application falls back to what it may read: the
// process runs as root, and the socket lies in a folder only root can change,
// so no one else could have put a listener there.
struct PeerFacts {
    // The process's program, when its executable can be read.
    std::function<std::optional<platform::CodeIdentity>(pid_t pid, int pidfd)> programOf;
    // The effective user of the process, while `pidfd` still names it.
    std::function<std::optional<uid_t>(pid_t pid, int pidfd)> userOf;
    // Whether the socket's folder belongs to root and no one else may write it.
    std::function<bool()> socketFolderIsRoots;
    // The installed daemon's program, beside its manifest.
    std::function<std::optional<platform::CodeIdentity>()> installedDaemon;

    // The machine's: /proc, the runtime folder and the installed daemon.
    static PeerFacts standard();
};

// Identifies the daemon behind a connection by `facts`; empty for every
// other peer, which the connection then refuses before any call.
platform::XPCIdentityLookup daemonIdentityLookup(PeerFacts facts);

}  // namespace fenwarden
