#pragma once

// The server end of a control service.
//
//     auto listener = platform::XPCListener::forMachService(machServiceName);
//     listener->setConnectionCodeSigningRequirement(requirementText);
//     listener->setDelegate(controlServer);   // std::weak_ptr<XPCListenerDelegate>
//     listener->resume();
//
// The listener owns the socket "<runtime folder>/<machServiceName>.sock". The
// runtime folder is made with mode 0755.
//
// Who may connect is decided by the peer's user, the only boundary Linux
// draws between programs: a process can connect, hand the socket on and
// replace itself with another program before anyone looks at its executable.
// The socket is owned by root and the control group ("fenwarden") with mode
// 0660, or 0600 (root alone, logged) when that group does not exist or this
// process may not give the socket to it; and before anything of a new peer is
// read the listener admits only root and members of the control group
// (the credentials the kernel took at connect(): SO_PEERCRED and
// SO_PEERGROUPS). Others are closed at once.
//
// Then it pins the peer process with a pidfd, identifies its program on the
// worker pool (so a slow identification delays no other peer) and checks it
// against the requirement, which names the program a peer should be but is
// no boundary against other code of the same user. A peer that fails is
// closed and never reaches the delegate. The delegate runs on the listener's
// queue, one connection at a time. The bounds of ControlLimits.h apply to
// every peer.

#include <filesystem>
#include <memory>
#include <optional>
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
    // Tests only: the group admitted besides root, instead of looking up
    // `controlGroupName` when resuming; none admits root alone.
    void setControlGroup(std::optional<gid_t> group);

    static constexpr std::string_view controlGroupName = "fenwarden";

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

    class UserSlot;

    void acceptWaiting(int listeningSocket);
    void acceptOne(int fd);
    void pauseAccepting();
    void identify(int fd, const detail::PeerProcess& process, std::shared_ptr<UserSlot> slot);
    void offer(int fd, XPCPeer peer, std::shared_ptr<UserSlot> slot);

    std::unique_ptr<State> state;
};

}  // namespace platform
