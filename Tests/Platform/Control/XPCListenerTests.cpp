/*
 * Checks whom the listener lets in, what it does to the file system, and how it treats peers that
 * break the protocol. Identities come from lookups the tests supply, so admission is tried without
 * installing any program. A peer is judged first, then offered to the delegate, and only then do
 * its calls reach the exported object; the counts of offers and invocations show where a refused
 * peer stopped. Raw peers send frames that a client connection would refuse to send.
 */
#include "Platform/Control/XPCListener.h"

#include <algorithm>

#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "XPCTestSupport.h"

using platform::CodeIdentity;
using platform::XPCConnection;
using platform::XPCError;
using platform::XPCReply;
using platform::XPCValues;
using xpctest::arrives;
using xpctest::RawPeer;
using xpctest::requestFrame;
using xpctest::Signal;

namespace {

using XPCListenerTest = xpctest::XPCServiceTest;

// The identity from application(true) meets this; the refused cases spoil one thing at a time.
const std::string requirement =
    "anchor apple generic and identifier \"tech.tavrin.fenwarden\" and certificate leaf[subject.OU] = \"FENWARDEN\"";

CodeIdentity application(bool rootInstalled) {
    CodeIdentity identity;
    identity.path = "/usr/lib/fenwarden/fenwarden";
    identity.identifier = "tech.tavrin.fenwarden";
    identity.team = "FENWARDEN";
    identity.signer = "FENWARDEN";
    identity.onlyRootCanChange = rootInstalled;
    return identity;
}

// Uses lstat, so a link would be judged itself and not its target. The mask drops the file type
// bits. If the lookup fails, the expectation reports it and the zeroed status gives 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST_F(XPCListenerTest, MakesAFolderThatEveryAccountSearchesAndRemovesItsSocket) {
    auto listener = listen();
    EXPECT_EQ(listener->socketPath(), socketPath);
    EXPECT_EQ(modeOf(socketPath.parent_path()), 0755u);
    EXPECT_TRUE(std::filesystem::is_socket(socketPath));
    listener->invalidate();
    EXPECT_FALSE(std::filesystem::exists(socketPath));
}

TEST_F(XPCListenerTest, ReplacesAStaleSocketButNothingElse) {
    std::filesystem::create_directories(socketPath.parent_path());
    {
        // What a daemon that died leaves behind.
        int stale = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Closing a bound socket leaves its file behind, and a plain bind to that path would then
        // fail as already in use.
        close(stale);
    }
    object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    auto listener = listen();
    EXPECT_TRUE(clientWorks());
    // Removes the socket file, which frees the path for the folder made next.
    listener->invalidate();

    std::filesystem::create_directories(socketPath);  // a folder in the way
    auto blocked = platform::XPCListener::atSocket(socketPath);
    EXPECT_FALSE(blocked->resume());
}

TEST_F(XPCListenerTest, AdmitsPeersThatMeetTheRequirement) {
    object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    listen(requirement, [](pid_t, int) { return application(true); });
    EXPECT_TRUE(clientWorks());
    EXPECT_EQ(delegate->offered(), 1);
}

TEST_F(XPCListenerTest, TurnsAwayPeersThatFailBeforeAnyMethodRuns) {
    struct Case {
        const char* name;
        std::string requirement;
        platform::XPCIdentityLookup lookup;
        // The end of the log line that turns it away: what to mend.
        std::string_view reason;
    };
    const Case cases[] = {
        {"user-installed copy", requirement, [](pid_t, int) { return application(false); },
         "others than root can change its program or a folder above it"},
        {"copy without its manifest", requirement,
         [](pid_t, int) {
             auto identity = application(true);
             identity.team.reset();
             return std::optional(identity);
         },
         "no manifest that only root can change lies beside its program"},
        {"another program", requirement,
         [](pid_t, int) {
             auto identity = application(true);
             identity.identifier = "tech.tavrin.other";
             return std::optional(identity);
         },
         "its program is not the one required"},
        {"unidentified peer", requirement, [](pid_t, int) { return std::optional<CodeIdentity>(); },
         "its program cannot be identified"},
        {"requirement that does not parse", "anchor apple generic and", [](pid_t, int) { return application(true); },
         "the requirement does not parse"},
    };
    object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto listener = listen(entry.requirement, entry.lookup);

        // A peer that sends a call at once is closed without it running.
        RawPeer raw(socketPath);
        ASSERT_TRUE(raw.connected());
        raw.write(requestFrame(R"({"id":1,"method":"count:reply:","args":[1]})"));
        EXPECT_TRUE(raw.closedByServer());

        auto connection = client();
        Signal<XPCError> failed;
        auto failure = failed.future();
        // Made before the connection starts, so the call waits when the
        // refusal comes.
        connection->call("count:reply:", {int64_t(1)}, [&](XPCValues) {}, [&](XPCError error) { failed(error); });
        connection->resume();
        ASSERT_TRUE(arrives(failure));
        // The connection was opened and then closed by the server, hence interrupted; with no
        // server at all it would be invalid.
        EXPECT_EQ(failure.get(), XPCError::interrupted);
        const auto lines = logs.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("control client turned away: pid ") && line.ends_with(entry.reason);
        })) << ::testing::PrintToString(lines);

        listener->invalidate();
        // Otherwise a line left by an earlier case could satisfy the next one's search.
        logs.clear();
    }
    EXPECT_EQ(delegate->offered(), 0);
    EXPECT_EQ(object->invocations(), 0);
}

TEST_F(XPCListenerTest, ProtocolFaultsCloseOnlyThatConnection) {
    object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    listen();
    auto bystander = client();
    bystander->resume();

    platform::Bytes oversize;
    // Only the length is sent, 67108864 + 1, with no body after it: the server must refuse on the
    // number alone and not wait for the bytes.
    platform::appendBigEndian32(oversize, (64u << 20) + 1);
    platform::Bytes truncatedJSON = requestFrame(R"({"id":1,"method")");
    // The faults go from framing, through JSON syntax, to well-formed requests that do not fit the
    // interface.
    const std::pair<const char*, platform::Bytes> faults[] = {
        {"oversize length", oversize},
        {"not JSON", requestFrame("nope!")},
        {"truncated JSON", truncatedJSON},
        {"not an object", requestFrame(R"([1,2])")},
        {"empty frame", requestFrame("")},
        {"no id", requestFrame(R"({"method":"count:reply:","args":[1]})")},
        {"unknown selector", requestFrame(R"({"id":1,"method":"eraseDisk:reply:","args":[]})")},
        {"wrong argument kind", requestFrame(R"({"id":1,"method":"count:reply:","args":["1"]})")},
        {"too many arguments", requestFrame(R"({"id":1,"method":"count:reply:","args":[1,2]})")},
        {"reply sent to the server", requestFrame(R"({"id":1,"reply":[true]})")},
    };
    for (const auto& [name, bytes] : faults) {
        SCOPED_TRACE(name);
        RawPeer raw(socketPath);
        ASSERT_TRUE(raw.connected());
        raw.write(bytes);
        EXPECT_TRUE(raw.closedByServer());

        Signal<bool> replied;
        auto answer = replied.future();
        // One call per fault on the same old connection, so ten faults make the ten invocations
        // expected at the end.
        bystander->call("count:reply:", {int64_t(3)}, [&](XPCValues) { replied(true); },
                        [&](XPCError) { replied(false); });
        ASSERT_TRUE(arrives(answer));
        EXPECT_TRUE(answer.get());
    }
    // Only the bystander's calls ran.
    EXPECT_EQ(object->invocations(), int(std::size(faults)));
}

// As root, this thread reaches files as nobody does, without root's power over them.
class FilesAsNobody {
public:
    FilesAsNobody() {
        // On Linux this changes only the calling thread's file system user and drops root's file
        // capabilities, chown among them. The effective user stays root, which lets the destructor
        // switch back.
        if (acting) ::setfsuid(nobody);
    }
    ~FilesAsNobody() {
        if (acting) ::setfsuid(0);
    }

private:
    static constexpr uid_t nobody = 65534;
    // Set before the constructor body runs and fixed from then on, so the destructor undoes just
    // what was done.
    const bool acting = ::geteuid() == 0;
};

// A daemon that may not give its socket to the control group (not root, and
// not in that group) keeps the socket to its owner, says so, and serves root.
TEST_F(XPCListenerTest, ASocketThatCannotGoToTheControlGroupIsKeptToItsOwnerAndServed) {
    object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    const auto run = socketPath.parent_path();
    std::filesystem::create_directories(run);
    if (::geteuid() == 0) {
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        // The thread acting as nobody must be able to create the socket in this folder.
        ASSERT_EQ(::chown(run.c_str(), 65534, 65534), 0);
    }
    controlGroup = 54321;  // no group of this process's
    {
        // Covers just the listen call, where the socket is made; the checks below run as root
        // again.
        FilesAsNobody nobody;
        listen();
    }
    EXPECT_EQ(modeOf(socketPath), 0600u);
    EXPECT_TRUE(logs.contains("control socket not given to group fenwarden (errno 1): only root may use it"));
    // Root passes the 0600 mode although nobody owns the file. Any other user running the test
    // owns the socket and can connect, but is neither root nor in the group, so the listener turns
    // it away.
    EXPECT_EQ(clientWorks(), ::geteuid() == 0) << "root alone is served";
}

TEST_F(XPCListenerTest, DelegateThatIsGoneAcceptsNothing) {
    object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    listen();
    // The handler is registered and the listener is up, so the missing delegate is the one reason
    // left for refusal.
    delegate.reset();
    EXPECT_FALSE(clientWorks());
}

}  // namespace
