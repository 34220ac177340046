#include "Fenwarden/PlatformUI/InstanceChannel.h"

#include <cerrno>
#include <cstring>

#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("tech.tavrin.fenwarden", "app");
    return logger;
}

std::optional<ucred> peerCredentials(qintptr descriptor) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
    return credentials;
}

// Ours, a real folder (no link), and closed to everyone else.
bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) return false;
    return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 0077) == 0;
}

}  // namespace

bool admitsPeer(const ucred& peer, uid_t ownUser) { return peer.uid == ownUser; }

InstanceChannel::InstanceChannel(std::filesystem::path folder)
    : folder(std::move(folder)), server(new QLocalServer(this)) {}

InstanceChannel::~InstanceChannel() = default;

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
    const QString path = QString::fromStdString(socketPath(folder).string());
    QLocalServer::removeServer(path);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        log().error("The instance socket cannot listen: %{public}s", server->errorString().toStdString());
        return false;
    }
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server->nextPendingConnection()) admit(peer);
    });
    return true;
}

void InstanceChannel::admit(QLocalSocket* peer) {
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    const auto credentials = peerCredentials(peer->socketDescriptor());
    if (!credentials || !admitsPeer(*credentials, ::getuid())) {
        log().error("The instance socket refused a peer of another user");
        peer->abort();
        peer->deleteLater();
        return;
    }
    connect(peer, &QLocalSocket::readyRead, this, [this, peer] { read(peer); });
    platform::DispatchQueue::main().asyncAfter(peerTimeLimit, [peer = QPointer<QLocalSocket>(peer)] {
        if (peer) peer->abort();
    });
    read(peer);
}

void InstanceChannel::read(QLocalSocket* peer) {
    if (!peer->canReadLine()) {
        if (peer->bytesAvailable() > qint64(InstanceMessage::maximumSize)) {
            log().error("The instance socket refused an oversize message");
            peer->abort();
        }
        return;
    }
    const QByteArray line = peer->readLine(InstanceMessage::maximumSize + 1);
    peer->disconnectFromServer();
    const auto message = InstanceMessage::decode(std::string_view(line.constData(), size_t(line.size())));
    if (!message) {
        log().error("The instance socket refused a message it could not read");
        return;
    }
    if (received) received(*message);
}

bool InstanceChannel::send(const std::filesystem::path& folder, const InstanceMessage& message) {
    const std::string path = socketPath(folder).string();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    const std::string text = message.encoded();
    if (text.size() > InstanceMessage::maximumSize) return false;
    // A peer that hangs up early must not end this process with SIGPIPE.
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t written = ::send(socket.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        sent += size_t(written);
    }
    return true;
}

}  // namespace fenwarden
