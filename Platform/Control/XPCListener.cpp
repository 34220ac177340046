#include "Platform/Control/XPCListener.h"

#include <cerrno>
#include <mutex>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Identity/CodeRequirement.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Storage/Files.h"
#include "Platform/Control/IOLoop.h"
#include "Platform/Control/PeerProcess.h"
#include "Platform/Control/UnixSocket.h"
#include "Platform/Control/XPCLog.h"
#include "Platform/Storage/Paths.h"

namespace platform {

namespace {

constexpr mode_t runtimeFolderMode = 0755;
constexpr mode_t socketMode = 0666;

// A socket file left by a listener that is gone is replaced; anything else
// at the path is left alone and the listener does not start.
bool clearSocketPath(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    return S_ISSOCK(status.st_mode) && ::unlink(path.c_str()) == 0;
}

// A listening socket at `path` that every account may connect to; -1 on
// failure, with errno set.
int listenAt(const std::filesystem::path& path) {
    const auto address = detail::unixSocketAddress(path);
    if (!address) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), socketMode) != 0 || ::listen(fd, SOMAXCONN) != 0)
        return detail::closeFailedSocket(fd);
    return fd;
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
    std::optional<uint64_t> loopKey;
    struct stat boundSocket {};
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

bool XPCListener::resume() {
    std::lock_guard lock(state->mutex);
    if (state->resumed) return true;
    if (state->invalidated) return false;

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
    int fd = listenAt(path);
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

// On the loop's thread: takes every waiting connection and pins its peer
// before the peer can go away and its pid be reused.
void XPCListener::acceptWaiting(int listeningSocket) {
    while (true) {
        int fd = ::accept4(listeningSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors until one closes
        }
        auto process = detail::PeerProcess::of(fd);
        if (!process) {
            ::close(fd);
            continue;
        }
        state->queue.async([self = shared_from_this(), fd, process = std::make_shared<detail::PeerProcess>(
                                                               std::move(*process))] { self->admit(fd, *process); });
    }
}

// On the listener's queue: identifies the peer, turns it away unless it
// meets the requirement, then offers it to the delegate.
void XPCListener::admit(int fd, const detail::PeerProcess& process) {
    XPCIdentityLookup lookup;
    std::optional<std::string> requirementText;
    std::optional<CodeRequirement> requirement;
    std::shared_ptr<XPCListenerDelegate> delegate;
    {
        std::lock_guard lock(state->mutex);
        lookup = state->identityLookup;
        requirementText = state->requirementText;
        requirement = state->requirement;
        delegate = state->delegate.lock();
    }
    auto peer = process.identify(lookup);
    const bool meetsRequirement =
        !requirementText || (requirement && peer.identity && requirement->isSatisfiedBy(*peer.identity));
    if (!meetsRequirement) {
        detail::xpcLog().log("control client turned away: pid %d, uid %u", peer.pid, peer.uid);
        ::close(fd);
        return;
    }
    auto connection = XPCConnection::server(fd, std::move(peer));
    if (!delegate || !delegate->shouldAcceptNewConnection(*this, connection)) {
        connection->invalidate();
        return;
    }
    connection->resume();
}

}  // namespace platform
