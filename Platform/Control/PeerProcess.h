#pragma once

#include <optional>

#include <sys/types.h>

#include "Platform/Control/XPCPeer.h"

namespace platform::detail {

// The process at the other end of a connected AF_UNIX socket, pinned with a
// pidfd that it owns.
class PeerProcess {
public:
    // Empty when the kernel gives no credentials or no pidfd (the peer has
    // already gone).
    static std::optional<PeerProcess> of(int socket);

    ~PeerProcess();
    PeerProcess(PeerProcess&& other) noexcept;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    PeerProcess& operator=(PeerProcess&&) = delete;

    // The peer with its identity from `lookup`, or from
    // CodeIdentity::ofProcess without one.
    XPCPeer identify(const XPCIdentityLookup& lookup) const;

private:
    PeerProcess(uid_t uid, gid_t gid, pid_t pid, int pidfd) : uid(uid), gid(gid), pid(pid), pidfd(pidfd) {}

    uid_t uid;
    gid_t gid;
    pid_t pid;
    int pidfd;
};

}  // namespace platform::detail
