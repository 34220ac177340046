/*
 * Passes one message from a second start of the application to the running instance over a Unix
 * domain socket. On the receiving side a notifier reports waiting connections, each is accepted
 * and checked, then wrapped in a Qt socket that is read until one line is complete; the decoded
 * message goes to the handler given to `listen`. The sending side is static and blocking, and
 * makes its own checks of the folder and the listener before it writes. Both sides use the same
 * private folder test, socket address and peer check.
 */
#include "Fenwarden/PlatformUI/InstanceChannel.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("tech.tavrin.fenwarden", "app");
    return logger;
}

// The kernel records these credentials, so the peer cannot make them up. On an accepted socket
// they are those of the process that connected; on a connecting one, those of the process that
// called `listen`.
std::optional<ucred> peerCredentials(int descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials;
}

// Ours, a real folder (no link), and closed to everyone else.
bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return false;
    // The mask 0077 keeps the group and other bits: 0700 leaves 0 and passes, 0750 leaves 0050 and
    // fails.
    return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 0077) == 0;
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un address{};
    // The terminating null must fit too. With Linux's 108 bytes a path of 107 characters is the
    // longest taken; a longer one is refused, not cut.
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// A listening socket at `path` that only this user may reach; none when it
// cannot be made.
platform::FileDescriptor listeningSocket(const std::string& path) {
    const auto address = socketAddress(path);
    if (!address) return {};
    platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // `bind` creates the file and `chmod` narrows it before `listen`. Until `listen` a connection
    // is refused, so no peer gets in under the wider mode.
    if (!socket || ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), SOMAXCONN) != 0)
        return {};
    return socket;
}

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

}  // namespace

bool admitsPeer(const ucred& peer, uid_t ownUser) { return peer.uid == ownUser; }

InstanceChannel::InstanceChannel(std::filesystem::path folder) : folder(std::move(folder)) {}

// Only the socket file this channel made: a later instance may have replaced it.
InstanceChannel::~InstanceChannel() {
    if (!listener) return;
    const auto path = socketPath(folder);
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && sameFile(status, boundSocket)) ::unlink(path.c_str());
}

std::filesystem::path InstanceChannel::defaultFolder() {
    return platform::Paths::shared().applicationRuntimeFolder();
}

std::filesystem::path InstanceChannel::socketPath(const std::filesystem::path& folder) {
    return folder / "instance.sock";
}

bool InstanceChannel::listen(Received handler) {
    received = std::move(handler);
    if (!platform::makeFolder(folder, 0700) || !isPrivateFolder(folder)) {
        log().error("The instance folder %{public}s is not private to this user", folder.string());
        return false;
    }
    const std::string path = socketPath(folder).string();
    ::unlink(path.c_str());
    listener = listeningSocket(path);
    // Keeps the identity of the new socket file, which the destructor compares before it removes
    // anything at that path.
    if (!listener || ::lstat(path.c_str(), &boundSocket) != 0) {
        log().error("The instance socket cannot listen: errno %d", errno);
        listener.close();
        return false;
    }
    acceptor = new QSocketNotifier(listener.get(), QSocketNotifier::Read, this);
    connect(acceptor, &QSocketNotifier::activated, this, &InstanceChannel::acceptWaiting);
    return true;
}

// Takes every waiting connection in one go. The listener does not block, so the loop ends with
// `EAGAIN` once the queue is empty.
void InstanceChannel::acceptWaiting() {
    for (;;) {
        const int peer = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer >= 0) {
            shortageLogged = false;
            admit(peer);
            continue;
        }
        // An interrupted call, or a peer that left before it was accepted, says nothing about the
        // next one in the queue.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) pauseAccepting(errno);
        return;
    }
}

// The waiting peer stays ready: watching on would spin until a descriptor is free.
void InstanceChannel::pauseAccepting(int error) {
    // Logs once per shortage; the next successful accept sets the flag back.
    if (!std::exchange(shortageLogged, true)) {
        log().error("The instance socket cannot accept a peer (errno %d); it tries again every %.0f s", error,
                    acceptBackOff);
    }
    acceptor->setEnabled(false);
    // The channel may be gone when the delay ends; the `QPointer` is then null and nothing
    // happens.
    platform::DispatchQueue::main().asyncAfter(acceptBackOff, [channel = QPointer<InstanceChannel>(this)] {
        if (channel) channel->acceptor->setEnabled(true);
    });
}

// Whether a new peer is served: one of our own user's, while fewer than
// `mostPeers` are.
bool InstanceChannel::serves(int descriptor) {
    const auto credentials = peerCredentials(descriptor);
    if (!credentials || !admitsPeer(*credentials, ::getuid())) {
        log().error("The instance socket refused a peer of another user");
        return false;
    }
    // With a limit of 16, a peer arriving while 15 are open is served and one arriving while 16
    // are open is turned away.
    if (peers < mostPeers) return true;
    if (!std::exchange(crowdLogged, true)) {
        log().error("The instance socket turns peers away while %zu are open", peers);
    }
    return false;
}

void InstanceChannel::admit(int descriptor) {
    auto* peer = serves(descriptor) ? new QLocalSocket(this) : nullptr;
    // The Qt socket owns the descriptor only once `setSocketDescriptor` succeeds. Before that, and
    // for a refused peer, it is ours to close.
    if (!peer || !peer->setSocketDescriptor(descriptor)) {
        delete peer;
        ::close(descriptor);
        return;
    }
    ++peers;
    // The count follows the object's lifetime, so every way a connection ends gives its place
    // back. It also lets the next crowd be logged again.
    connect(peer, &QObject::destroyed, this, [this] {
        --peers;
        crowdLogged = false;
    });
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] { read(peer); });
    // Runs from acceptance, however much has arrived, so a slow or silent peer cannot keep its
    // place. Aborting leads to `disconnected` and so to deletion.
    platform::DispatchQueue::main().asyncAfter(peerTimeLimit, [peer = QPointer<QLocalSocket>(peer)] {
        if (peer) peer->abort();
    });
    // Picks up anything already buffered; without a full line it returns and `readyRead` calls it
    // again.
    read(peer);
}

void InstanceChannel::read(QLocalSocket* peer) {
    if (!peer->canReadLine()) {
        // Past the limit without a newline, no acceptable message can follow, so waiting would
        // only let the buffer grow.
        if (peer->bytesAvailable() > qint64(InstanceMessage::maximumSize)) {
            log().error("The instance socket refused an oversize message");
            peer->abort();
        }
        return;
    }
    const QByteArray line = peer->readLine(InstanceMessage::maximumSize + 1);
    // The line is already copied out. Deletion through `deleteLater` waits for the event loop, so
    // `peer` stays valid here even if it disconnects at once.
    peer->disconnectFromServer();
    const auto message = InstanceMessage::decode(std::string_view(line.constData(), size_t(line.size())));
    if (!message) {
        log().error("The instance socket refused a message it could not read");
        return;
    }
    if (received) received(*message);
}

bool InstanceChannel::send(const std::filesystem::path& folder, const InstanceMessage& message) {
    if (!isPrivateFolder(folder)) return false;
    const auto address = socketAddress(socketPath(folder).string());
    if (!address) return false;
    const platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return false;
    // The files go only to an instance of our own user.
    const auto listening = peerCredentials(socket.get());
    if (!listening || !admitsPeer(*listening, ::getuid())) {
        log().error("The instance socket is not served by this user: nothing handed over");
        return false;
    }
    const std::string text = message.encoded();
    if (text.size() > InstanceMessage::maximumSize) return false;
    // A peer that hangs up early must not end this process with SIGPIPE.
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t written = ::send(socket.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        sent += size_t(written);
    }
    // The kernel has taken all the bytes; whether the other instance read or accepted them is not
    // known here.
    return true;
}

}  // namespace fenwarden
