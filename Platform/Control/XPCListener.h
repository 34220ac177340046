#pragma once

// The server end of a control service.
//
//     auto listener = platform::XPCListener::forMachService(machServiceName);
//     listener->setConnectionCodeSigningRequirement(requirementText);
//     listener->setDelegate(controlServer);   // std::weak_ptr<XPCListenerDelegate>
//     listener->resume();
//
// The listener owns the socket "<runtime folder>/<machServiceName>.sock". The
// runtime folder is made with mode 0755 and the socket with 0666 so that every
// account can connect: who may connect is decided per peer. Before anything
// else happens on a new connection the listener reads the peer's credentials
// (SO_PEERCRED), pins the peer process with a pidfd, identifies its program and
// checks it against the requirement; a peer that fails is closed at once and
// never reaches the delegate. The delegate then runs on the listener's queue,
// one connection at a time.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/Control/XPCConnection.h"
#include "Platform/Control/XPCPeer.h"

namespace platform {

namespace detail {
class PeerProcess;
}

class XPCListener;

class XPCListenerDelegate {
public:
    virtual ~XPCListenerDelegate() = default;

    // A peer that met the requirement: configure the connection (exported
    // interface and object) and answer true to accept it, false to close it.
    // The listener resumes an accepted connection that is not resumed yet.
    virtual bool shouldAcceptNewConnection(XPCListener& listener, const std::shared_ptr<XPCConnection>& connection) = 0;
};

class XPCListener : public std::enable_shared_from_this<XPCListener> {
public:
    // The socket "<Paths::shared().runtimeFolder()>/<machServiceName>.sock".
    static std::shared_ptr<XPCListener> forMachService(std::string_view machServiceName);
    static std::shared_ptr<XPCListener> atSocket(std::filesystem::path socketPath);

    ~XPCListener();
    XPCListener(const XPCListener&) = delete;
    XPCListener& operator=(const XPCListener&) = delete;

    // Configuration, before `resume()`; later changes are ignored.
    // Without a requirement every peer is admitted; a requirement text that
    // does not parse admits no one.
    void setConnectionCodeSigningRequirement(std::string requirementText);
    // Held weakly: a delegate that is gone accepts nothing.
    void setDelegate(std::weak_ptr<XPCListenerDelegate> delegate);
    // Tests only: identifies peers instead of CodeIdentity::ofProcess.
    void setIdentityLookup(XPCIdentityLookup lookup);

    // Makes the runtime folder, replaces a stale socket file and starts
    // accepting. Answers false (and logs why) when the socket cannot be made;
    // a listener that is already listening answers true.
    bool resume();

    // Stops accepting and removes the socket file; connections already
    // accepted stay open. The listener stays alive while it listens.
    void invalidate();

    const std::filesystem::path& socketPath() const;

    struct State;

private:
    explicit XPCListener(std::filesystem::path socketPath);

    void acceptWaiting(int listeningSocket);
    void admit(int fd, const detail::PeerProcess& process);

    std::unique_ptr<State> state;
};

}  // namespace platform
