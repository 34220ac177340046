#include "Platform/Control/PeerProcess.h"

#include <algorithm>
#include <cerrno>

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

// The supplementary groups the peer had at connect(); empty when the kernel
// does not say.
std::vector<gid_t> peerGroups(int socket) {
    std::vector<gid_t> groups(32);
    while (true) {
        socklen_t length = socklen_t(groups.size() * sizeof(gid_t));
        if (::getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            return groups;
        }
        // The kernel answers ERANGE with the length it needs.
        if (errno != ERANGE || length <= groups.size() * sizeof(gid_t)) return {};
        groups.resize(length / sizeof(gid_t));
    }
}

}  // namespace

bool PeerCredentials::isInGroup(gid_t group) const {
    return gid == group || std::find(groups.begin(), groups.end(), group) != groups.end();
}

std::optional<PeerCredentials> PeerCredentials::of(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return std::nullopt;
    return PeerCredentials{credentials.uid, credentials.gid, credentials.pid, peerGroups(socket)};
}

std::optional<PeerProcess> PeerProcess::of(int socket) {
    auto credentials = PeerCredentials::of(socket);
    if (!credentials) return std::nullopt;
    return pin(socket, *credentials);
}

std::optional<PeerProcess> PeerProcess::pin(int socket, const PeerCredentials& credentials) {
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
