#pragma once

#include <optional>
#include <vector>

#include <sys/types.h>

#include "Platform/Control/XPCPeer.h"

namespace platform::detail {

// Who connected to an AF_UNIX socket, as the kernel recorded it at connect():
// the effective user and group ids and the supplementary groups. Nothing of
// the process itself is read.
struct PeerCredentials {
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    pid_t pid = 0;
    std::vector<gid_t> groups;  // supplementary groups

    // Whether the peer acts with `group`, as its own group or a supplementary one.
    bool isInGroup(gid_t group) const;

    // Empty when the kernel gives no credentials (the peer has already gone).
    static std::optional<PeerCredentials> of(int socket);
};

// The process at the other end of a connected AF_UNIX socket, pinned with a
// pidfd that it owns.
class PeerProcess {
public:
    // Empty when the kernel gives no credentials or no pidfd (the peer has
    // already gone).
    static std::optional<PeerProcess> of(int socket);
    static std::optional<PeerProcess> pin(int socket, const PeerCredentials& credentials);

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
