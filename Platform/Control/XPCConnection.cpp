/*
 * Carries method calls and their replies as JSON frames over a local stream socket, with one class
 * for both ends. A call is checked against the interface, entered in `pending` under an id, framed
 * and put in the outbox; the loop's thread cuts incoming bytes into frames, and the connection's
 * queue decodes them and runs the exported object or the reply handler. Configuration counts only
 * before `resume`; frames sent before the socket opens wait in the outbox. Every ending goes
 * through `close`, which acts once: it takes the waiting calls, shuts the socket and leaves the
 * handlers to the queue.
 */
#include "Platform/Control/XPCConnection.h"

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Identity/CodeRequirement.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Control/ControlLimits.h"
#include "Platform/Control/IOLoop.h"
#include "Platform/Control/PeerProcess.h"
#include "Platform/Control/UnixSocket.h"
#include "Platform/Control/XPCLog.h"
#include "Platform/Control/XPCWire.h"
#include "Platform/Data/JSON.h"
#include "Platform/Storage/Paths.h"

namespace platform {

namespace {

// Fixed at creation. It picks the frame limit and whether a frame is read as a request or a reply;
// calls go one way, so `call` fails on a server connection.
enum class Role { client, server };

// The socket's life: not yet connected (or not yet resumed), open, closed.
enum class SocketState { waiting, open, closed };

// A call that is not answered yet. Reply, refusal and close each take it out of `pending` under
// `mutex` before running a handler, so two of them cannot both answer it.
struct PendingCall {
    std::vector<XPCKind> replyKinds;
    XPCConnection::ReplyHandler onReply;
    XPCConnection::ErrorHandler onError;
};

// One per thread, because connections have queues of their own and may run their exported objects
// at the same time.
thread_local XPCConnection* currentConnection = nullptr;

// Makes a connection `current()` while its exported object runs.
class CurrentConnectionScope {
public:
    // Remembers the connection that was current before, so a scope opened inside another one gives
    // the outer connection back when it ends.
    explicit CurrentConnectionScope(XPCConnection* connection) : previous(currentConnection) {
        currentConnection = connection;
    }
    ~CurrentConnectionScope() { currentConnection = previous; }

private:
    XPCConnection* previous;
};

// Size of the buffer on the loop thread's stack; sixteen full chunks make up one `readBurst`.
constexpr size_t readChunk = 64 * 1024;
// Bytes read from one socket before the loop turns to the others.
constexpr size_t readBurst = 1 << 20;

// F_SETFL replaces the status flags as a whole, so the present ones are read first and kept.
bool setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A connected stream socket to `path`; -1 on failure, with errno set.
int connectTo(const std::filesystem::path& path) {
    const auto address = detail::unixSocketAddress(path);
    if (!address) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The socket turns non-blocking only after connecting; a non-blocking connect to a local
    // socket fails with EAGAIN when the listener's backlog is full, where this one waits.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 || !setNonBlocking(fd))
        return detail::closeFailedSocket(fd);
    return fd;
}

}  // namespace

std::string_view toString(XPCError error) {
    switch (error) {
        case XPCError::interrupted: return "interrupted";
        case XPCError::invalid: return "invalid";
        case XPCError::noReply: return "no reply";
    }
    return "unknown";
}

// Fields are grouped by what guards them: `mutex`, `writeMutex`, or being touched on the loop's
// thread alone. A new field belongs in the group of the threads that use it.
struct XPCConnection::State {
    // A server reads requests and a client reads replies, so the longest frame accepted depends on
    // the role.
    explicit State(Role role)
        : role(role),
          reader(role == Role::server ? detail::maximumRequestLength : detail::maximumReplyLength) {}

    const Role role;
    DispatchQueue queue{"xpc-connection"};
    std::filesystem::path socketPath;  // client

    // Configuration, handlers and calls. Lock order: `mutex`, then `writeMutex`.
    std::mutex mutex;
    // Once set, the setters change nothing more, which is why the interfaces can be read later
    // without the lock.
    bool resumed = false;
    bool closed = false;
    XPCInterface remoteInterface;
    std::optional<std::string> peerRequirement;
    XPCIdentityLookup identityLookup;
    XPCInterface exportedInterface;
    std::shared_ptr<XPCExportedObject> exportedObject;
    std::function<void()> interruptionHandler;
    std::function<void()> invalidationHandler;
    std::optional<XPCPeer> peer;
    // Server: the peer's place among its user's connections, given up at close.
    std::shared_ptr<void> admission;
    // Raised before use, so the first call has id 1.
    uint64_t lastCallID = 0;
    std::map<uint64_t, PendingCall> pending;

    // The socket. It is closed only on the loop's thread or before it is
    // watched, always under `writeMutex`, so a writer holding the mutex
    // never writes to a closed or reused descriptor.
    std::mutex writeMutex;
    int fd = -1;
    SocketState socketState = SocketState::waiting;
    // Set while the loop watches the socket. Its presence means that the loop has to close the
    // descriptor; without it, closing falls to the connection itself.
    std::optional<uint64_t> loopKey;
    std::deque<Bytes> outbox;
    // Bytes of the front frame already sent. If the socket takes 60 of a 100-byte frame, this is
    // 60 and 40 bytes stay in `unsentBytes`; the next send starts at byte 60, and once the rest is
    // out the frame is popped and this returns to 0.
    size_t outboxOffset = 0;
    size_t unsentBytes = 0;
    bool waitingWritable = false;
    // Server: calls read and not yet answered, and whether reading waits for
    // their replies.
    size_t awaitingReplies = 0;
    bool readPaused = false;
    bool readStopped = false;
    uint32_t watchedEvents = 0;

    // The loop's thread only.
    detail::FrameReader reader;
    bool readEnded = false;

    // Writes what the socket takes now; asks the loop for writability when
    // it takes no more. The caller holds `writeMutex`.
    void flushLocked() {
        // Frames queued before the socket opens stay in the outbox; `startWatching` flushes them.
        if (socketState != SocketState::open) return;
        while (!outbox.empty()) {
            const Bytes& front = outbox.front();
            // MSG_NOSIGNAL turns a write to a broken socket into an error instead of a SIGPIPE
            // that could end the process. MSG_DONTWAIT keeps the writer from blocking while it
            // holds `writeMutex`, whatever flags the socket has.
            ssize_t sent = ::send(fd, front.data() + outboxOffset, front.size() - outboxOffset,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR) continue;
                // A broken socket is noticed and closed by the reading side.
                if (errno == EAGAIN || errno == EWOULDBLOCK) watchWritableLocked(true);
                return;
            }
            outboxOffset += size_t(sent);
            unsentBytes -= size_t(sent);
            if (outboxOffset == front.size()) {
                outbox.pop_front();
                outboxOffset = 0;
            }
        }
        // With the outbox empty, writability must not be asked for any longer: an idle socket is
        // nearly always writable and would keep waking the loop.
        watchWritableLocked(false);
    }

    void watchWritableLocked(bool writable) {
        waitingWritable = writable;
        updateEventsLocked();
    }

    // Asks the loop for what the connection waits for now: input unless
    // reading stopped or waits for replies, writability while the outbox is
    // stuck. The caller holds `writeMutex`.
    void updateEventsLocked() {
        if (!loopKey) return;
        uint32_t events = 0;
        if (!readStopped && !readPaused) events |= EPOLLIN;
        if (!readStopped && waitingWritable) events |= EPOLLOUT;
        // `watchedEvents` mirrors what the loop was last told, so a flush that changes nothing
        // costs the loop no work.
        if (events == watchedEvents) return;
        watchedEvents = events;
        detail::IOLoop::shared().change(*loopKey, events);
    }

    // Server: `count` more calls read, or (negative) answered.
    void countAwaitingLocked(std::ptrdiff_t count) {
        awaitingReplies = size_t(std::ptrdiff_t(awaitingReplies) + count);
        // Reading pauses only above the limit: with a limit of 10, the eleventh waiting call
        // pauses it and the next reply, back at 10, lets it go on. Calls already read are still
        // handled.
        readPaused = awaitingReplies > detail::ControlLimits::mostCallsAwaitingReply;
        updateEventsLocked();
    }
};

namespace {

// What the loop holds while a connection's socket is watched.
class SocketWatcher : public detail::IOLoop::Watcher {
public:
    // The loop holds the watcher and the watcher holds the connection, so an open connection lives
    // on without any other holder until it is closed.
    SocketWatcher(std::shared_ptr<XPCConnection> connection, std::function<void(uint32_t)> ready)
        : connection(std::move(connection)), ready(std::move(ready)) {}
    void onReady(uint32_t events) override { ready(events); }

private:
    std::shared_ptr<XPCConnection> connection;  // kept alive while watched
    std::function<void(uint32_t)> ready;
};

}  // namespace

XPCConnection::XPCConnection() = default;

XPCConnection::~XPCConnection() {
    // The state is missing if creation failed before the factory could set it.
    if (!state) return;
    // A connection dropped before it ever opened still answers its calls.
    for (auto& [id, call] : state->pending)
        state->queue.async([onError = std::move(call.onError)] { onError(XPCError::invalid); });
    // Covers a descriptor the loop was not given, such as that of a server connection dropped
    // before `resume`.
    if (state->fd >= 0 && !state->loopKey) ::close(state->fd);
}

std::shared_ptr<XPCConnection> XPCConnection::toService(std::string_view machServiceName) {
    return toSocket(Paths::shared().runtimeFolder() / (std::string(machServiceName) + ".sock"));
}

// Nothing is opened here; a missing service shows only after `resume`, as a close with `invalid`.
std::shared_ptr<XPCConnection> XPCConnection::toSocket(std::filesystem::path socketPath) {
    std::shared_ptr<XPCConnection> connection(new XPCConnection());
    connection->state = std::make_unique<State>(Role::client);
    connection->state->socketPath = std::move(socketPath);
    return connection;
}

// Takes over `socket`, which the connection closes from now on, and holds `admission` until it
// closes.
std::shared_ptr<XPCConnection> XPCConnection::server(int socket, XPCPeer peer, std::shared_ptr<void> admission) {
    std::shared_ptr<XPCConnection> connection(new XPCConnection());
    connection->state = std::make_unique<State>(Role::server);
    connection->state->fd = socket;
    connection->state->peer = std::move(peer);
    connection->state->admission = std::move(admission);
    return connection;
}

// Shared by all setters: the pointer to member names the field, and the check under the lock drops
// any value that comes after `resume` without a report.
template <typename Field, typename Value>
static void configure(XPCConnection::State& state, Field XPCConnection::State::*field, Value&& value) {
    std::lock_guard lock(state.mutex);
    if (!state.resumed) state.*field = std::forward<Value>(value);
}

void XPCConnection::setRemoteObjectInterface(XPCInterface interface) {
    configure(*state, &State::remoteInterface, std::move(interface));
}
void XPCConnection::setPeerRequirement(std::string requirementText) {
    configure(*state, &State::peerRequirement, std::move(requirementText));
}
void XPCConnection::setIdentityLookup(XPCIdentityLookup lookup) {
    configure(*state, &State::identityLookup, std::move(lookup));
}
void XPCConnection::setExportedInterface(XPCInterface interface) {
    configure(*state, &State::exportedInterface, std::move(interface));
}
void XPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object) {
    configure(*state, &State::exportedObject, std::move(object));
}
void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
    configure(*state, &State::interruptionHandler, std::move(handler));
}
void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
    configure(*state, &State::invalidationHandler, std::move(handler));
}

std::optional<XPCPeer> XPCConnection::peer() const {
    std::lock_guard lock(state->mutex);
    return state->peer;
}

// A client has no peer until it has connected. The answer is then uid_t(-1) and not 0, which would
// read as root.
uid_t XPCConnection::effectiveUserIdentifier() const {
    auto known = peer();
    return known ? known->uid : uid_t(-1);
}

pid_t XPCConnection::processIdentifier() const {
    auto known = peer();
    return known ? known->pid : 0;
}

// Null outside a call to the exported object. An object that works on in another thread must fetch
// the connection before it leaves `invoke`.
std::shared_ptr<XPCConnection> XPCConnection::current() {
    return currentConnection ? currentConnection->shared_from_this() : nullptr;
}

// Works once, and not after a close. A client connects on the queue, so the caller does not wait
// for the service; a server's socket is connected already and is watched right away.
void XPCConnection::resume() {
    {
        std::lock_guard lock(state->mutex);
        if (state->resumed || state->closed) return;
        state->resumed = true;
    }
    if (state->role == Role::client)
        state->queue.async([self = shared_from_this()] { self->connect(); });
    else
        startWatching(state->fd);
}

void XPCConnection::invalidate() { close(XPCError::invalid); }

// May be used before `resume`. Failures found here also reach `onError` through the queue, so the
// handler does not run inside the caller's own stack.
void XPCConnection::call(std::string_view selector, XPCValues arguments, ReplyHandler onReply,
                         ErrorHandler onError) {
    uint64_t id = 0;
    {
        std::lock_guard lock(state->mutex);
        const auto* method = state->remoteInterface.method(selector);
        const bool wellFormed = state->role == Role::client && method && matchesKinds(arguments, method->arguments);
        if (!wellFormed)
            detail::xpcLog().error("control call %{public}s does not match the interface", selector);
        if (!wellFormed || state->closed) {
            state->queue.async([onError = std::move(onError)] { onError(XPCError::invalid); });
            return;
        }
        id = ++state->lastCallID;
        // Entered before the frame is sent, because the reply can be handled on the queue before
        // `send` returns.
        state->pending.emplace(id, PendingCall{method->reply, std::move(onReply), std::move(onError)});
    }
    nlohmann::json request = {{"id", id}, {"method", selector}, {"args", detail::encodeValues(arguments)}};
    auto frame = detail::encodeFrame(request);
    // The limit counts the frame without its first 4 bytes, so a frame of exactly 4 +
    // maximumRequestLength bytes is still sent.
    if (frame.size() > 4 + detail::maximumRequestLength) return refuseLongCall(id, selector, frame.size());
    send(std::move(frame));
}

// A request the server would refuse unread fails here, and the connection stays.
void XPCConnection::refuseLongCall(uint64_t id, std::string_view selector, size_t length) {
    detail::xpcLog().error("control call %{public}s not sent: %zu bytes, more than a request may hold", selector,
                           length);
    std::optional<PendingCall> call;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->pending.find(id);
        // A close got here first; it took the call and answers it.
        if (found == state->pending.end()) return;
        call = std::move(found->second);
        state->pending.erase(found);
    }
    state->queue.async([onError = std::move(call->onError)] { onError(XPCError::invalid); });
}

// Client: connects, checks the server and starts reading. On the queue.
void XPCConnection::connect() {
    int fd = connectTo(state->socketPath);
    if (fd < 0) {
        detail::xpcLog().info("control service %{public}s unreachable: errno %d", state->socketPath.native(), errno);
        close(XPCError::invalid);
        return;
    }
    XPCIdentityLookup lookup;
    std::optional<std::string> requirement;
    {
        // Copied out so that the lookup and the check run without the lock.
        std::lock_guard lock(state->mutex);
        lookup = state->identityLookup;
        requirement = state->peerRequirement;
    }
    auto process = detail::PeerProcess::of(fd);
    std::optional<XPCPeer> server;
    if (process) server = process->identify(lookup);
    // A server whose process cannot be pinned is refused in any case. A missing identity refuses
    // it only when a requirement was set.
    if (!server || (requirement && !(server->identity && CodeRequirement::admits(*requirement, *server->identity)))) {
        detail::xpcLog().error("control service %{public}s refused: it does not meet the requirement",
                               state->socketPath.native());
        ::close(fd);
        close(XPCError::invalid);
        return;
    }
    {
        std::lock_guard lock(state->mutex);
        // Closed while connecting: `closeSocket` found no descriptor then, so this one has to be
        // closed here.
        if (state->closed) {
            ::close(fd);
            return;
        }
        state->peer = std::move(server);
        // The descriptor is stored before `mutex` is released, so a close from here on finds it.
        std::lock_guard writeLock(state->writeMutex);
        state->fd = fd;
    }
    startWatching(fd);
}

void XPCConnection::startWatching(int fd) {
    // Held to the end, so a close either comes first and is seen here, or comes later and finds
    // `loopKey` set and leaves the descriptor to the loop.
    std::lock_guard lock(state->mutex);
    if (state->closed) return;  // closing saw the descriptor and closed it
    std::lock_guard writeLock(state->writeMutex);
    auto weak = weak_from_this();
    auto watcher = std::make_shared<SocketWatcher>(shared_from_this(), [weak, fd](uint32_t events) {
        if (auto self = weak.lock()) self->onSocketReady(fd, events);
    });
    state->loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, std::move(watcher));
    // Key, events and state are set before the flush, which may have to ask the loop for
    // writability at once.
    state->watchedEvents = EPOLLIN;
    state->socketState = SocketState::open;
    state->flushLocked();
}

// On the loop's thread.
void XPCConnection::onSocketReady(int fd, uint32_t events) {
    if (events & EPOLLOUT) {
        std::lock_guard lock(state->writeMutex);
        state->flushLocked();
    }
    // Hang-ups and errors go to reading as well: recv delivers what is left and then the end or
    // the error, so there is one place where a socket ends.
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(fd);
}

// On the loop's thread: cuts what arrived into frames and queues them. A
// server stops once its peer has more calls waiting for replies than allowed.
void XPCConnection::readFrom(int fd) {
    // Epoll reports hang-ups and errors unasked, so a report can still arrive after reading has
    // ended.
    if (state->readEnded) return;
    uint8_t buffer[readChunk];
    std::vector<Bytes> frames;
    bool ended = false;
    bool paused = false;
    // The total is tested before each read, so a burst can pass `readBurst` by less than one
    // chunk. What is left in the socket is reported again, as EPOLLIN is asked for without edge
    // triggering.
    for (size_t total = 0; total < readBurst && !paused;) {
        ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (count <= 0) {
            ended = true;
            break;
        }
        total += size_t(count);
        const size_t before = frames.size();
        // One read may complete several frames or none. An oversized one closes the connection at
        // once, and frames cut earlier in this burst are not handled.
        if (state->reader.take(ByteSpan(buffer, size_t(count)), frames) == detail::FrameReader::Status::oversize) {
            stopReading();
            fault("frame too long");
            return;
        }
        if (state->role == Role::server) {
            std::lock_guard lock(state->writeMutex);
            // Counted before the frames are queued; a reply sent first would take the unsigned
            // count below zero. With 2 frames before this read and 5 after it, 3 are added.
            state->countAwaitingLocked(std::ptrdiff_t(frames.size() - before));
            paused = state->readPaused;
        }
    }
    if (ended) stopReading();
    for (auto& frame : frames)
        state->queue.async([self = shared_from_this(), frame = std::move(frame)] { self->handleFrame(frame); });
    // Queued behind the frames, so replies that arrived before the peer hung up still reach their
    // handlers.
    if (ended)
        state->queue.async([self = shared_from_this()] { self->close(XPCError::interrupted); });
}

// On the loop's thread: nothing more is read from a socket that ended or
// broke the framing, while the connection closes.
void XPCConnection::stopReading() {
    // Two flags for one fact: `readEnded` is for the loop's thread without a lock, `readStopped`
    // tells writers on other threads under `writeMutex`.
    state->readEnded = true;
    std::lock_guard lock(state->writeMutex);
    state->readStopped = true;
    state->updateEventsLocked();
}

// A breach of the protocol ends the whole connection, not just one call. It must be called without
// `mutex` or `writeMutex` held, since `close` takes both.
void XPCConnection::fault(std::string_view reason) {
    detail::xpcLog().error("control connection closed: %{public}s", reason);
    close(XPCError::interrupted);
}

// On the queue, in arrival order.
void XPCConnection::handleFrame(const Bytes& frame) {
    {
        std::lock_guard lock(state->mutex);
        // Frames still queued when the connection closed are dropped here.
        if (state->closed) return;
    }
    auto message = parseJSON(asText(frame), detail::frameJSONLimits);
    if (!message || !message->is_object()) return fault("malformed frame");
    auto id = readRequired<uint64_t>(*message, "id");
    if (!id) return fault("message without id");
    if (state->role == Role::server)
        handleRequest(*id, *message);
    else
        handleReply(*id, *message);
}

// Method name and argument kinds are checked before the object sees anything, so it is only
// invoked with values that fit its interface.
void XPCConnection::handleRequest(uint64_t id, const nlohmann::json& message) {
    auto selector = readRequired<std::string>(message, "method");
    const auto* method = selector ? state->exportedInterface.method(*selector) : nullptr;
    const auto* arguments = member(message, "args");
    if (!method || !arguments) return fault("unknown method");
    auto values = detail::decodeValues(*arguments, method->arguments);
    if (!values) return fault("arguments of the wrong kinds");

    std::shared_ptr<XPCExportedObject> object;
    {
        // The lock is released before `invoke`, so the object may call back into the connection,
        // for instance to ask for its peer.
        std::lock_guard lock(state->mutex);
        object = state->exportedObject;
    }
    // A weak reference: an object that keeps the reply does not keep the connection, and a reply
    // given after the connection is gone is dropped.
    XPCReply reply(method->reply, [weak = weak_from_this(), id](std::optional<XPCValues> values) {
        if (auto self = weak.lock()) self->sendReply(id, values);
    });
    // Either no object was set or the close has already taken it.
    if (!object) return reply.fail();
    CurrentConnectionScope scope(this);
    object->invoke(*selector, *values, std::move(reply));
}

void XPCConnection::handleReply(uint64_t id, const nlohmann::json& message) {
    std::vector<XPCKind> kinds;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->pending.find(id);
        if (found == state->pending.end()) return fault("reply to no call");
        kinds = found->second.replyKinds;
    }
    std::optional<XPCValues> values;
    if (const auto* reply = member(message, "reply")) {
        values = detail::decodeValues(*reply, kinds);
        // The call is still in `pending` here, so the close that follows fails it along with the
        // others.
        if (!values) return fault("reply of the wrong kinds");
    } else if (!readRequired<std::string>(message, "error")) {
        return fault("reply without values");
    }
    PendingCall call;
    {
        std::lock_guard lock(state->mutex);
        auto found = state->pending.find(id);
        if (found == state->pending.end()) return;  // closed meanwhile: already answered
        call = std::move(found->second);
        state->pending.erase(found);
    }
    // Runs without the lock, so a handler may make the next call.
    if (values)
        call.onReply(std::move(*values));
    else
        call.onError(XPCError::noReply);
}

// Without values the message carries "error" in place of "reply", which the client's handler sees
// as `noReply`.
void XPCConnection::sendReply(uint64_t id, const std::optional<XPCValues>& values) {
    nlohmann::json message = {{"id", id}};
    if (values)
        message["reply"] = detail::encodeValues(*values);
    else
        message["error"] = "no reply";
    {
        std::lock_guard lock(state->writeMutex);
        // The call counts as answered even if the socket has closed; reading that was paused may
        // start again here.
        state->countAwaitingLocked(-1);
    }
    send(detail::encodeFrame(message));
}

void XPCConnection::send(Bytes frame) {
    bool overfull = false;
    {
        std::lock_guard lock(state->writeMutex);
        // Dropping the frame loses no call: `close` took the pending ones before the socket state
        // changed.
        if (state->socketState == SocketState::closed) return;
        state->unsentBytes += frame.size();
        state->outbox.push_back(std::move(frame));
        state->flushLocked();
        // Judged after the flush, so only bytes the socket did not take count against the peer.
        overfull = state->role == Role::server &&
                   state->unsentBytes > detail::ControlLimits::mostUnsentReplyBytes;
    }
    // Outside the block, because `close` takes `mutex` first and then `writeMutex`.
    if (overfull) fault("the peer does not read its replies");
}

// From any thread: fails the waiting calls, closes the socket and runs the
// handlers on the queue, once.
void XPCConnection::close(XPCError reason) {
    std::map<uint64_t, PendingCall> failed;
    std::shared_ptr<void> admission;
    {
        std::lock_guard lock(state->mutex);
        // The first close wins; its reason is the one the calls and handlers get.
        if (state->closed) return;
        state->closed = true;
        failed.swap(state->pending);
        admission = std::move(state->admission);
    }
    closeSocket();
    // Given up once the socket is shut, without waiting for the queue, and outside the lock
    // because releasing it may run other code.
    admission.reset();
    // Holding `self` keeps the connection alive until its handlers have run.
    state->queue.async([self = shared_from_this(), failed = std::move(failed), reason]() mutable {
        for (auto& [id, call] : failed) call.onError(reason);
        std::function<void()> interrupted;
        std::function<void()> invalidated;
        std::shared_ptr<XPCExportedObject> object;
        {
            std::lock_guard lock(self->state->mutex);
            // Taken out of the state so that they are released when this task ends; a handler or
            // object that holds the connection would otherwise keep it alive for good.
            interrupted = std::move(self->state->interruptionHandler);
            invalidated = std::move(self->state->invalidationHandler);
            object = std::move(self->state->exportedObject);
            // A moved-from std::function may still hold something, so it is emptied explicitly.
            self->state->interruptionHandler = nullptr;
            self->state->invalidationHandler = nullptr;
        }
        // An interruption runs both handlers, this one first; `invalid` runs only the invalidation
        // handler.
        if (reason == XPCError::interrupted && interrupted) interrupted();
        if (invalidated) invalidated();
    });
}

// Leaves the descriptor to whoever may close it: nobody if there is none, this call if it was not
// watched, and otherwise the loop. Frames not yet sent are discarded.
void XPCConnection::closeSocket() {
    std::lock_guard lock(state->writeMutex);
    state->socketState = SocketState::closed;
    state->outbox.clear();
    state->unsentBytes = 0;
    if (state->fd < 0) return;
    if (!state->loopKey) {
        ::close(state->fd);
        state->fd = -1;
        return;
    }
    // Wakes the peer now; the loop closes the descriptor once it stopped
    // watching it.
    ::shutdown(state->fd, SHUT_RDWR);
    // The fields are cleared under `writeMutex` right before the descriptor is closed, so no
    // writer can use the number after the system hands it out again.
    detail::IOLoop::shared().close(*state->loopKey, [self = shared_from_this()] {
        std::lock_guard lock(self->state->writeMutex);
        self->state->fd = -1;
        self->state->loopKey.reset();
    });
}

}  // namespace platform
