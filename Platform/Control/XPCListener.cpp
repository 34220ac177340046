#include "Platform/Control/XPCListener.h"

#include <cerrno>
#include <map>
#include <mutex>

#include <grp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Control/ControlLimits.h"
#include "Platform/Control/IOLoop.h"
#include "Platform/Control/PeerProcess.h"
#include "Platform/Control/UnixSocket.h"
#include "Platform/Control/XPCLog.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Identity/CodeRequirement.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace platform {

namespace {

using detail::ControlLimits;

constexpr mode_t runtimeFolderMode = 0755;
constexpr mode_t groupSocketMode = 0660;
constexpr mode_t ownerSocketMode = 0600;

// A socket file left by a listener that is gone is replaced; anything else
// at the path is left alone and the listener does not start.
bool clearSocketPath(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    return S_ISSOCK(status.st_mode) && ::unlink(path.c_str()) == 0;
}

// Gives the socket file to `group`, or, where this process may not (a
// daemon that is not root, outside the group), keeps it to its owner: the
// stricter mode, said in the log. `group` is left as the file has it.
bool restrictSocketFile(const std::filesystem::path& path, std::optional<gid_t>& group) {
    if (group && ::chown(path.c_str(), uid_t(-1), *group) != 0) {
        detail::xpcLog().error("control socket not given to group %{public}s (errno %d): only root may use it",
                               XPCListener::controlGroupName, errno);
        group.reset();
    }
    return ::chmod(path.c_str(), group ? groupSocketMode : ownerSocketMode) == 0;
}

// A listening socket at `path` for its owner and `group` (reset when the
// file could not be given to it); -1 on failure, with errno set. Owner and
// mode are final before it listens, so no peer connects through a file that
// is open to more accounts.
int listenAt(const std::filesystem::path& path, std::optional<gid_t>& group) {
    const auto address = detail::unixSocketAddress(path);
    if (!address) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        !restrictSocketFile(path, group) || ::listen(fd, SOMAXCONN) != 0)
        return detail::closeFailedSocket(fd);
    return fd;
}

std::optional<gid_t> groupNamed(std::string_view name) {
    struct group entry {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    const std::string text(name);
    if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    return found->gr_gid;
}

// Why a peer's program falls short of a requirement as the control
// interface writes them (a program only root can change, beside a manifest
// only root can change, with the identifier asked for), so the log says what
// to mend.
std::string_view unmetReason(const std::optional<CodeIdentity>& identity) {
    if (!identity) return "its program cannot be identified";
    if (!identity->onlyRootCanChange) return "others than root can change its program or a folder above it";
    if (!identity->team) return "no manifest that only root can change lies beside its program";
    return "its program is not the one required";
}

}  // namespace

struct XPCListener::State {
    explicit State(std::filesystem::path socketPath) : socketPath(std::move(socketPath)) {}

    const std::filesystem::path socketPath;
    DispatchQueue queue{"xpc-listener"};

    std::mutex mutex;
    bool resumed = false;
    bool invalidated = false;
    std::optional<std::string> requirementText;
    std::optional<CodeRequirement> requirement;  // empty with a text that does not parse
    std::weak_ptr<XPCListenerDelegate> delegate;
    XPCIdentityLookup identityLookup;
    bool controlGroupGiven = false;
    std::optional<gid_t> controlGroup;
    std::optional<uint64_t> loopKey;
    struct stat boundSocket {};
    bool acceptPaused = false;
    size_t pendingAdmissions = 0;
    std::map<uid_t, size_t> connectionsByUser;

    // Takes a place for a new peer of `uid`; false when a bound is reached.
    bool reserveLocked(uid_t uid) {
        size_t& connections = connectionsByUser[uid];
        if (pendingAdmissions >= ControlLimits::mostPendingAdmissions ||
            connections >= ControlLimits::mostConnectionsPerUser) {
            if (connections == 0) connectionsByUser.erase(uid);
            return false;
        }
        ++pendingAdmissions;
        ++connections;
        return true;
    }

    void releaseLocked(uid_t uid) {
        auto found = connectionsByUser.find(uid);
        if (found != connectionsByUser.end() && --found->second == 0) connectionsByUser.erase(found);
    }

    bool admitsUser(const detail::PeerCredentials& peer) {
        std::lock_guard lock(mutex);
        return peer.uid == 0 || (controlGroup && peer.isInGroup(*controlGroup));
    }
};

// A peer's place among its user's connections, from its accept until its
// connection closes.
class XPCListener::UserSlot {
public:
    UserSlot(std::weak_ptr<XPCListener> listener, uid_t uid) : listener(std::move(listener)), uid(uid) {}
    ~UserSlot() {
        if (auto owner = listener.lock()) {
            std::lock_guard lock(owner->state->mutex);
            owner->state->releaseLocked(uid);
        }
    }
    UserSlot(const UserSlot&) = delete;
    UserSlot& operator=(const UserSlot&) = delete;

    // The identification is over, whatever its outcome.
    void identified() {
        if (auto owner = listener.lock()) {
            std::lock_guard lock(owner->state->mutex);
            --owner->state->pendingAdmissions;
        }
    }

private:
    std::weak_ptr<XPCListener> listener;
    uid_t uid;
};

namespace {

class ListenerWatcher : public detail::IOLoop::Watcher {
public:
    ListenerWatcher(std::shared_ptr<XPCListener> listener, std::function<void()> ready)
        : listener(std::move(listener)), ready(std::move(ready)) {}
    void onReady(uint32_t) override { ready(); }

private:
    std::shared_ptr<XPCListener> listener;  // kept alive while listening
    std::function<void()> ready;
};

}  // namespace

XPCListener::XPCListener(std::filesystem::path socketPath)
    : state(std::make_unique<State>(std::move(socketPath))) {}

XPCListener::~XPCListener() = default;

std::shared_ptr<XPCListener> XPCListener::forMachService(std::string_view machServiceName) {
    return atSocket(Paths::shared().runtimeFolder() / (std::string(machServiceName) + ".sock"));
}

std::shared_ptr<XPCListener> XPCListener::atSocket(std::filesystem::path socketPath) {
    return std::shared_ptr<XPCListener>(new XPCListener(std::move(socketPath)));
}

const std::filesystem::path& XPCListener::socketPath() const { return state->socketPath; }

void XPCListener::setConnectionCodeSigningRequirement(std::string requirementText) {
    auto requirement = CodeRequirement::parse(requirementText);
    if (!requirement) detail::xpcLog().error("control requirement does not parse; no client will be admitted");
    std::lock_guard lock(state->mutex);
    if (state->resumed) return;
    state->requirementText = std::move(requirementText);
    state->requirement = std::move(requirement);
}

void XPCListener::setDelegate(std::weak_ptr<XPCListenerDelegate> delegate) {
    std::lock_guard lock(state->mutex);
    if (!state->resumed) state->delegate = std::move(delegate);
}

void XPCListener::setIdentityLookup(XPCIdentityLookup lookup) {
    std::lock_guard lock(state->mutex);
    if (!state->resumed) state->identityLookup = std::move(lookup);
}

void XPCListener::setControlGroup(std::optional<gid_t> group) {
    std::lock_guard lock(state->mutex);
    if (state->resumed) return;
    state->controlGroupGiven = true;
    state->controlGroup = group;
}

bool XPCListener::resume() {
    std::unique_lock lock(state->mutex);
    if (state->resumed) return true;
    if (state->invalidated) return false;

    if (!state->controlGroupGiven) {
        state->controlGroup = groupNamed(controlGroupName);
        if (!state->controlGroup)
            detail::xpcLog().log("group %{public}s does not exist: only root may use the control socket",
                                 controlGroupName);
    }
    const auto& path = state->socketPath;
    const auto folder = path.parent_path();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error) && !makeFolder(folder, runtimeFolderMode)) {
        detail::xpcLog().error("control socket folder %{public}s cannot be made", folder.native());
        return false;
    }
    if (!clearSocketPath(path)) {
        detail::xpcLog().error("control socket path %{public}s is taken by something else", path.native());
        return false;
    }
    int fd = listenAt(path, state->controlGroup);
    if (fd < 0 || ::lstat(path.c_str(), &state->boundSocket) != 0) {
        detail::xpcLog().error("control socket %{public}s cannot listen: errno %d", path.native(), errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    auto weak = weak_from_this();
    auto watcher = std::make_shared<ListenerWatcher>(shared_from_this(), [weak, fd] {
        if (auto self = weak.lock()) self->acceptWaiting(fd);
    });
    state->loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, std::move(watcher));
    state->resumed = true;
    return true;
}

void XPCListener::invalidate() {
    std::lock_guard lock(state->mutex);
    if (state->invalidated) return;
    state->invalidated = true;
    if (!state->loopKey) return;
    detail::IOLoop::shared().close(*state->loopKey);
    state->loopKey.reset();
    // Only the socket file this listener made: another may have replaced it.
    struct stat status {};
    if (::lstat(state->socketPath.c_str(), &status) == 0 && status.st_dev == state->boundSocket.st_dev &&
        status.st_ino == state->boundSocket.st_ino)
        ::unlink(state->socketPath.c_str());
}

// On the loop's thread: takes every waiting connection.
void XPCListener::acceptWaiting(int listeningSocket) {
    {
        // Readiness reported before the loop stopped watching.
        std::lock_guard lock(state->mutex);
        if (state->acceptPaused) return;
    }
    while (true) {
        int fd = ::accept4(listeningSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            acceptOne(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The waiting peer stays ready: watching on would spin until a
        // descriptor is free.
        if (errno == EMFILE || errno == ENFILE) pauseAccepting();
        return;
    }
}

// On the loop's thread: decides by the peer's user before anything of it is
// read, then pins the process before it can go away and its pid be reused.
void XPCListener::acceptOne(int fd) {
    const auto credentials = detail::PeerCredentials::of(fd);
    if (!credentials) {
        ::close(fd);
        return;
    }
    if (!state->admitsUser(*credentials)) {
        detail::xpcLog().log("control client refused: uid %u is neither root nor in group %{public}s",
                             credentials->uid, controlGroupName);
        ::close(fd);
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        if (!state->reserveLocked(credentials->uid)) {
            detail::xpcLog().log("control client refused: too many connections (uid %u)", credentials->uid);
            ::close(fd);
            return;
        }
    }
    auto slot = std::make_shared<UserSlot>(weak_from_this(), credentials->uid);
    auto process = detail::PeerProcess::pin(fd, *credentials);
    if (!process) {
        slot->identified();
        ::close(fd);
        return;
    }
    DispatchQueue::global().async([self = shared_from_this(), fd, slot = std::move(slot),
                                   process = std::make_shared<detail::PeerProcess>(std::move(*process))] {
        self->identify(fd, *process, slot);
    });
}

void XPCListener::pauseAccepting() {
    std::optional<uint64_t> key;
    {
        std::lock_guard lock(state->mutex);
        key = state->loopKey;
        state->acceptPaused = true;
    }
    if (!key) return;
    detail::xpcLog().error("control socket out of descriptors: accepting again in %.0f s", ControlLimits::acceptBackOff);
    detail::IOLoop::shared().change(*key, 0);
    DispatchQueue::global().asyncAfter(ControlLimits::acceptBackOff, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->state->mutex);
        self->state->acceptPaused = false;
        if (self->state->loopKey) detail::IOLoop::shared().change(*self->state->loopKey, EPOLLIN);
    });
}

// On the worker pool: identifies the peer and turns it away unless it meets
// the requirement.
void XPCListener::identify(int fd, const detail::PeerProcess& process, std::shared_ptr<UserSlot> slot) {
    XPCIdentityLookup lookup;
    std::optional<std::string> requirementText;
    std::optional<CodeRequirement> requirement;
    {
        std::lock_guard lock(state->mutex);
        lookup = state->identityLookup;
        requirementText = state->requirementText;
        requirement = state->requirement;
    }
    auto peer = process.identify(lookup);
    slot->identified();
    const bool meetsRequirement =
        !requirementText || (requirement && peer.identity && requirement->isSatisfiedBy(*peer.identity));
    if (!meetsRequirement) {
        const std::string program = peer.identity ? peer.identity->path.string() : std::string("?");
        const std::string_view reason = requirement ? unmetReason(peer.identity) : "the requirement does not parse";
        detail::xpcLog().log("control client turned away: pid %d, uid %u, %{private,mask.hash}s: %{public}s",
                             peer.pid, peer.uid, program, reason);
        ::close(fd);
        return;
    }
    state->queue.async([self = shared_from_this(), fd, peer = std::move(peer), slot = std::move(slot)]() mutable {
        self->offer(fd, std::move(peer), std::move(slot));
    });
}

// On the listener's queue: offers an admitted peer to the delegate.
void XPCListener::offer(int fd, XPCPeer peer, std::shared_ptr<UserSlot> slot) {
    std::shared_ptr<XPCListenerDelegate> delegate;
    {
        std::lock_guard lock(state->mutex);
        delegate = state->delegate.lock();
    }
    auto connection = XPCConnection::server(fd, std::move(peer), std::move(slot));
    if (!delegate || !delegate->shouldAcceptNewConnection(*this, connection)) {
        connection->invalidate();
        return;
    }
    connection->resume();
}

}  // namespace platform
