#include "Platform/Control/PeerProcess.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::detail {

namespace {

// Linux 6.5 hands out a pidfd of the very process that connected; older
// kernels refuse the option and the pid is pinned on first sight instead.
#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

int peerPidfd(int socket, pid_t pid) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return pidfd;
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

std::optional<PeerProcess> PeerProcess::of(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    int pidfd = peerPidfd(socket, credentials.pid);
    if (pidfd < 0) return std::nullopt;
    return PeerProcess(credentials.uid, credentials.gid, credentials.pid, pidfd);
}

PeerProcess::~PeerProcess() {
    if (pidfd >= 0) ::close(pidfd);
}

PeerProcess::PeerProcess(PeerProcess&& other) noexcept
    : uid(other.uid), gid(other.gid), pid(other.pid), pidfd(other.pidfd) {
    other.pidfd = -1;
}

XPCPeer PeerProcess::identify(const XPCIdentityLookup& lookup) const {
    XPCPeer peer{uid, gid, pid, std::nullopt};
    peer.identity = lookup ? lookup(pid, pidfd) : CodeIdentity::ofProcess(pid, pidfd);
    return peer;
}

}  // namespace platform::detail
