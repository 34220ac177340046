/*
 * Runs a real listener and its clients over a Unix socket in a temporary folder, and offers raw
 * sockets for speaking the frame format by hand. The fixture's listeners take their delegate from
 * it, and the delegate gives each accepted connection the shared test object, whose handlers the
 * tests set by selector. Clients use the same interface description as the exported side, so both
 * ends agree on the kinds. Waits are bounded by `hangGuard`, so a lost event fails a test instead
 * of hanging it.
 */
#include "XPCTestSupport.h"

#include <algorithm>
#include <cstdlib>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Platform/Control/IOLoop.h"
#include "Platform/Control/XPCWire.h"
#include "Platform/Data/JSON.h"

namespace xpctest {

using platform::XPCKind;

platform::XPCInterface testInterface() {
    platform::XPCInterface interface;
    interface.add("echo:count:ratio:flag:blob:reply:",
                  {XPCKind::text, XPCKind::integer, XPCKind::number, XPCKind::flag, XPCKind::data},
                  {XPCKind::text, XPCKind::integer, XPCKind::number, XPCKind::flag, XPCKind::data});
    interface.add("count:reply:", {XPCKind::integer}, {XPCKind::integer});
    interface.add("peerWithReply:", {}, {XPCKind::integer, XPCKind::integer, XPCKind::text});
    interface.add("holdWithReply:", {}, {XPCKind::flag});
    return interface;
}

// Replaces any earlier handler for the selector. The lock is needed because `invoke` may look up
// handlers from another thread.
void TestObject::on(const std::string& selector, Handler handler) {
    std::lock_guard lock(mutex);
    handlers[selector] = std::move(handler);
}

void TestObject::invoke(const std::string& selector, const platform::XPCValues& arguments, platform::XPCReply reply) {
    // Counted before the lookup, so a call that has no handler still shows in `invocations`.
    ++calls;
    Handler handler;
    {
        // The handler is copied out under the lock and run after it is released, so it may block
        // or call `on` itself without a deadlock.
        std::lock_guard lock(mutex);
        auto found = handlers.find(selector);
        if (found != handlers.end()) handler = found->second;
    }
    // With no handler, the reply is simply destroyed on return; once its last copy is gone, it
    // delivers no reply.
    if (handler) handler(arguments, std::move(reply));
}

// Accepts every connection. Interface and object are set before any promise is fulfilled, so a
// waiting test receives a connection that is already configured.
bool TestDelegate::shouldAcceptNewConnection(platform::XPCListener&,
                                             const std::shared_ptr<platform::XPCConnection>& connection) {
    ++offers;
    connection->setExportedInterface(testInterface());
    connection->setExportedObject(object);
    std::vector<std::promise<std::shared_ptr<platform::XPCConnection>>> ready;
    {
        std::lock_guard lock(mutex);
        // Takes all waiting promises at once and fulfils them outside the lock, so a woken test
        // can call `nextConnection` again straight away. A connection that comes while nobody
        // waits is not kept for later.
        ready.swap(waiting);
    }
    for (auto& promise : ready) promise.set_value(connection);
    return true;
}

// Call this before the client connects, since earlier connections are not handed out. Several
// waiting futures all receive the same connection.
std::future<std::shared_ptr<platform::XPCConnection>> TestDelegate::nextConnection() {
    std::lock_guard lock(mutex);
    waiting.emplace_back();
    return waiting.back().get_future();
}

void XPCServiceTest::SetUp() {
    // mkdtemp overwrites the X's in place, so the pattern has to be a writable string; afterwards
    // it holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "fenwarden-xpc-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    socketPath = folder / "run" / "tech.tavrin.fenwarden.test.sock";
}

void XPCServiceTest::TearDown() {
    for (auto& client : clients) client->invalidate();
    for (auto& listener : listeners) listener->invalidate();
    std::filesystem::remove_all(folder);
}

// Everything is set before `resume`, from which point clients may connect. A failed resume is
// recorded as a test failure, but the listener is still returned and kept for TearDown.
std::shared_ptr<platform::XPCListener> XPCServiceTest::listen(std::optional<std::string> requirement,
                                                              platform::XPCIdentityLookup lookup) {
    auto listener = platform::XPCListener::atSocket(socketPath);
    // A test that empties `controlGroup` before calling `listen` leaves the listener's own setting
    // untouched.
    if (controlGroup) listener->setControlGroup(controlGroup);
    if (requirement) listener->setConnectionCodeSigningRequirement(*requirement);
    if (lookup) listener->setIdentityLookup(std::move(lookup));
    listener->setDelegate(delegate);
    EXPECT_TRUE(listener->resume());
    listeners.push_back(listener);
    return listener;
}

// The connection is returned before `resume`, so a test can configure it further; the caller has
// to resume it before expecting replies.
std::shared_ptr<platform::XPCConnection> XPCServiceTest::client() {
    auto connection = platform::XPCConnection::toSocket(socketPath);
    connection->setRemoteObjectInterface(testInterface());
    clients.push_back(connection);
    return connection;
}

bool XPCServiceTest::clientWorks() {
    auto connection = client();
    connection->resume();
    Signal<bool> replied;
    auto answer = replied.future();
    connection->call("count:reply:", {int64_t(7)}, [&](platform::XPCValues) { replied(true); },
                     [&](platform::XPCError) { replied(false); });
    // `arrives` comes first so that `get` cannot block: an error gives false through the signal,
    // and silence gives false after the guard time.
    return arrives(answer) && answer.get();
}

RawPeer::RawPeer(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and the copy stops one byte short of the array, so the path stays
    // terminated. With Linux's 108-byte `sun_path`, at most 107 characters fit.
    socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
}

RawPeer::~RawPeer() {
    if (fd >= 0) ::close(fd);
}

void RawPeer::write(const platform::Bytes& bytes) {
    // The server may close while this is still writing; what matters is
    // whether it closed, not how much it read.
    size_t at = 0;
    while (at < bytes.size()) {
        // `send` may take only part of the bytes, so the loop goes on from `at`. MSG_NOSIGNAL
        // turns a write to a closed socket into an error instead of a SIGPIPE that would end the
        // test process.
        ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return;
        at += size_t(sent);
    }
}

// Reads and discards whatever the server still sends until `recv` reports the end or an error,
// such as a reset; both count as closed.
bool RawPeer::closedByServer() {
    const auto deadline = std::chrono::steady_clock::now() + hangGuard;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Polling a second at a time lets the loop check the deadline again; timeouts and
        // interrupted polls just go round.
        if (::poll(&entry, 1, 1000) <= 0) continue;
        ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) return true;
    }
    return false;
}

bool RawPeer::hungUpWithoutReading() {
    const auto deadline = std::chrono::steady_clock::now() + hangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
        // Only POLLRDHUP is asked for, since unread data would make POLLIN ready at once on every
        // turn. POLLHUP and POLLERR are reported without being asked for.
        pollfd entry{fd, POLLRDHUP, 0};
        if (::poll(&entry, 1, 1000) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
    }
    return false;
}

std::optional<platform::Bytes> RawPeer::readFrame() {
    platform::Bytes received;
    // `size` is the total wanted in `received`, not the number of further bytes. The read is
    // capped at what is missing, so bytes of a following frame stay in the socket.
    auto readExactly = [&](size_t size) {
        const auto deadline = std::chrono::steady_clock::now() + hangGuard;
        while (received.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 1000) <= 0) continue;
            uint8_t buffer[65536];
            ssize_t count = ::recv(fd, buffer, std::min(sizeof buffer, size - received.size()), 0);
            if (count <= 0) return false;
            received.insert(received.end(), buffer, buffer + count);
        }
        return received.size() == size;
    };
    if (!readExactly(4)) return std::nullopt;
    // The length is big-endian: 00 00 01 02 means 256 + 2 = 258 bytes, and the next call then
    // waits for 262 in total. Widening before the shift keeps a high top byte out of an int's sign
    // bit.
    const size_t length = (size_t(received[0]) << 24) | (size_t(received[1]) << 16) | (size_t(received[2]) << 8) |
                          size_t(received[3]);
    if (!readExactly(4 + length)) return std::nullopt;
    return platform::Bytes(received.begin() + 4, received.end());
}

void loopTurns(int turns) {
    for (int turn = 0; turn < turns; ++turn) {
        std::promise<void> turned;
        auto done = turned.get_future();
        // Each task is posted only after the one before it has run, rather than all being queued
        // together.
        platform::detail::IOLoop::shared().post([&turned] { turned.set_value(); });
        ASSERT_TRUE(arrives(done));
    }
}

// Prefixes the text with its length as four big-endian bytes, so `{}` becomes 00 00 00 02 7b 7d.
// The text is not parsed, so tests can also send broken JSON.
platform::Bytes requestFrame(const std::string& json) {
    auto frame = platform::asBytes(json);
    platform::Bytes bytes;
    // Reserved first: GCC 12 at -O3 misreads a vector grown from empty by
    // push_back and then insert as an overflowing copy.
    bytes.reserve(4 + frame.size());
    platform::appendBigEndian32(bytes, uint32_t(frame.size()));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    return bytes;
}

}  // namespace xpctest
