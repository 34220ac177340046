#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QObject>

#include <sys/socket.h>

#include "Fenwarden/Core/InstanceMessage.h"

class QLocalServer;
class QLocalSocket;

namespace fenwarden {

// Whether a peer of the instance socket may speak: only processes of our own
// user may hand us files.
bool admitsPeer(const ucred& peer, uid_t ownUser);

// The running instance's socket, "instance.sock" in a folder private to the
// user, where a second start hands over its files or a reopen. A peer of
// another user is dropped before anything it sent is read; each peer sends
// one message of at most `InstanceMessage::maximumSize` bytes, ending in a
// newline, within `peerTimeLimit` seconds of the main queue's clock. Main
// thread only.
class InstanceChannel final : public QObject {
public:
    using Received = std::function<void(const InstanceMessage&)>;

    static constexpr double peerTimeLimit = 5;

    // `folder` is made (0700) when missing, and used only when it is ours
    // and private.
    explicit InstanceChannel(std::filesystem::path folder);
    ~InstanceChannel() override;

    // The application's runtime folder.
    static std::filesystem::path defaultFolder();

    // Takes over the socket (a left-over one is replaced); answers whether it
    // listens.
    bool listen(Received received);

    // Hands a message to the instance listening in `folder`; answers whether
    // it was sent whole.
    static bool send(const std::filesystem::path& folder, const InstanceMessage& message);

private:
    static std::filesystem::path socketPath(const std::filesystem::path& folder);
    void admit(QLocalSocket* peer);
    void read(QLocalSocket* peer);

    std::filesystem::path folder;
    QLocalServer* server;
    Received received;
};

}  // namespace fenwarden
