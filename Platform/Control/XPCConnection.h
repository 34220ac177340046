#pragma once

// Control connections over AF_UNIX stream sockets.
//
// Client (the application):
//
//     auto connection = platform::XPCConnection::toService(machServiceName);
//     connection->setRemoteObjectInterface(filterInterface);
//     connection->setPeerRequirement(requirementText);   // who the server must be
//     connection->setInterruptionHandler([weak] { ... });   // the server went away
//     connection->setInvalidationHandler([weak] { ... });   // the connection is over
//     connection->resume();
//     connection->call("setMode:revertAfter:reply:", {std::string("enforce"), 0.0},
//                      [](platform::XPCValues reply) { bool done = std::get<bool>(reply[0]); ... },
//                      [](platform::XPCError) { ... });
//     connection->invalidate();   // when done; a lost connection is replaced by a new one
//
// Server (the daemon): an `XPCListener` admits the peer and hands the new
// connection to its delegate, which sets the exported interface and object:
//
//     connection->setExportedInterface(filterInterface);
//     connection->setExportedObject(server);   // std::shared_ptr<XPCExportedObject>
//     connection->resume();
//
// Inside `XPCExportedObject::invoke`, `XPCConnection::current()` is the calling
// connection, and its `peer()` the calling process (uid, gid, pid, identity).
//
// Wire format: frames of a 4-byte big-endian length and a UTF-8 JSON object
// (requests at most 32 MiB, replies 64 MiB; see XPCWire.h). Requests {"id":n,"method":"<selector>","args":[...]},
// replies {"id":n,"reply":[...]}, or {"id":n,"error":"no reply"} when the
// server's handler did not answer. Flags, integers, numbers and texts are JSON
// values; a non-finite number is {"number":"inf"|"-inf"|"nan"}; data is
// {"data":"<base64>"}. A malformed frame (one past the bounds of a message's
// JSON included), an oversize length, an unknown
// selector, values of the wrong kinds or a reply to no pending call close the
// connection. A server reads no further calls while more than
// ControlLimits::mostCallsAwaitingReply wait for their replies, and closes a
// peer whose unsent replies pass ControlLimits::mostUnsentReplyBytes.
//
// Threads: every handler (exported object, replies, errors, interruption,
// invalidation) runs on the connection's own serial queue, in order. A
// connection stays alive while it is open, whoever holds it; `invalidate()`
// ends it. Handlers are released once the connection is invalid.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Control/XPCExportedObject.h"
#include "Platform/Control/XPCInterface.h"
#include "Platform/Control/XPCPeer.h"
#include "Platform/Control/XPCValue.h"

namespace platform {

// Why a call got no reply.
enum class XPCError {
    interrupted,  // the peer went away or broke the protocol
    invalid,      // the connection could not be made, was rejected or was invalidated
    noReply,      // the server's handler did not answer
};

std::string_view toString(XPCError error);

class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
public:
    using ReplyHandler = std::function<void(XPCValues reply)>;
    using ErrorHandler = std::function<void(XPCError error)>;

    // A client connection to the listener of a service: the socket
    // "<runtime folder>/<machServiceName>.sock" (Paths::runtimeFolder()).
    static std::shared_ptr<XPCConnection> toService(std::string_view machServiceName);
    // A client connection to a listener's socket.
    static std::shared_ptr<XPCConnection> toSocket(std::filesystem::path socketPath);

    ~XPCConnection();
    XPCConnection(const XPCConnection&) = delete;
    XPCConnection& operator=(const XPCConnection&) = delete;

    // Configuration, before `resume()`; later changes are ignored.
    void setRemoteObjectInterface(XPCInterface interface);   // client
    void setPeerRequirement(std::string requirementText);    // client: the server must meet it
    // Client: identifies the server instead of CodeIdentity::ofProcess, for
    // tests and for clients that may not read their server's executable (an
    // account other than root cannot read /proc/<pid>/exe of a root process).
    void setIdentityLookup(XPCIdentityLookup lookup);
    void setExportedInterface(XPCInterface interface);       // server
    void setExportedObject(std::shared_ptr<XPCExportedObject> object);  // server
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // Starts the connection: a client connects (on its queue) and checks the
    // server; a server starts reading calls. Once only; later calls do nothing.
    void resume();

    // Ends the connection: calls still waiting get `XPCError::invalid`, then
    // the invalidation handler runs. Safe from any thread, also from handlers,
    // and more than once.
    void invalidate();

    // Client: calls a method of the remote interface. Exactly one of the two
    // handlers runs, on the connection's queue: `onReply` with values of the
    // method's reply kinds, or `onError`. Calls made before `resume()` wait for
    // it. An unknown selector or arguments of other kinds than the method
    // declares are a programming error: `onError` gets `XPCError::invalid` and
    // nothing is sent.
    void call(std::string_view selector, XPCValues arguments, ReplyHandler onReply, ErrorHandler onError);

    // The process at the other end: for a server connection from the start,
    // for a client once connected and checked; empty before.
    std::optional<XPCPeer> peer() const;
    // Effective user id and process id of the peer; -1 and 0 while unknown.
    uid_t effectiveUserIdentifier() const;
    pid_t processIdentifier() const;

    // The connection whose exported object's call runs on this thread; null
    // elsewhere.
    static std::shared_ptr<XPCConnection> current();

    struct State;

private:
    friend class XPCListener;
    XPCConnection();

    // An admitted peer's socket, for the listener; `admission` is released
    // when the connection closes.
    static std::shared_ptr<XPCConnection> server(int socket, XPCPeer peer, std::shared_ptr<void> admission);

    void connect();
    void startWatching(int fd);
    void onSocketReady(int fd, uint32_t events);
    void readFrom(int fd);
    void stopReading();
    void handleFrame(const Bytes& frame);
    void handleRequest(uint64_t id, const nlohmann::json& message);
    void handleReply(uint64_t id, const nlohmann::json& message);
    void sendReply(uint64_t id, const std::optional<XPCValues>& values);
    void send(Bytes frame);
    void refuseLongCall(uint64_t id, std::string_view selector, size_t length);
    void fault(std::string_view reason);
    void close(XPCError reason);
    void closeSocket();

    std::unique_ptr<State> state;
};

}  // namespace platform
