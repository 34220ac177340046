#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QObject>

#include <sys/socket.h>
#include <sys/stat.h>

#include "Fenwarden/Core/InstanceMessage.h"
#include "Platform/Storage/FileDescriptor.h"

class QLocalSocket;
class QSocketNotifier;

namespace fenwarden {

// Whether a peer of the instance socket may speak: only processes of our own
// user may hand us files.
bool admitsPeer(const ucred& peer, uid_t ownUser);

// The running instance's socket, "instance.sock" in a folder private to the
// user, where a second start hands over its files or a reopen. A peer of
// another user is dropped before anything it sent is read; each peer sends
// one message of at most `InstanceMessage::maximumSize` bytes, ending in a
// newline, within `peerTimeLimit` seconds of the main queue's clock. At most
// `mostPeers` are served at once, later ones are turned away; when a peer
// cannot be accepted (no descriptor left) the channel logs it and tries
// again `acceptBackOff` seconds later, listening on. Main thread only.
class InstanceChannel final : public QObject {
public:
    using Received = std::function<void(const InstanceMessage&)>;

    static constexpr double peerTimeLimit = 5;
    static constexpr size_t mostPeers = 16;
    static constexpr double acceptBackOff = 1;

    // `folder` is made (0700) when missing, and used only when it is ours
    // and private.
    explicit InstanceChannel(std::filesystem::path folder);
    ~InstanceChannel() override;

    // The application's runtime folder.
    static std::filesystem::path defaultFolder();

    // Takes over the socket (a left-over one is replaced); answers whether it
    // listens.
    bool listen(Received received);

    // Hands a message to the instance listening in `folder`, only when the
    // folder is ours and private and the listener runs as our user; answers
    // whether it was sent whole.
    static bool send(const std::filesystem::path& folder, const InstanceMessage& message);

private:
    static std::filesystem::path socketPath(const std::filesystem::path& folder);
    void acceptWaiting();
    void pauseAccepting(int error);
    bool serves(int descriptor);
    void admit(int descriptor);
    void read(QLocalSocket* peer);

    std::filesystem::path folder;
    platform::FileDescriptor listener;
    struct stat boundSocket {};
    QSocketNotifier* acceptor = nullptr;
    size_t peers = 0;
    bool crowdLogged = false;
    bool shortageLogged = false;
    Received received;
};

}  // namespace fenwarden
