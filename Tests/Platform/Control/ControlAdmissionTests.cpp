#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "Platform/Identity/CodeIdentity.h"
#include "XPCTestSupport.h"

using platform::XPCReply;
using platform::XPCValues;
using xpctest::arrives;

namespace {

// Ids no account on the machine needs: the tests never touch its users or groups.
constexpr uid_t nobody = 65534;
constexpr gid_t testGroup = 54321;

const std::string countRequest = R"({"id":1,"method":"count:reply:","args":[7]})";

// Waits for a child without sleeping; false when it did not end in time.
bool waitForExit(pid_t child, int& status) {
    int pidfd = int(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd entry{pidfd, POLLIN, 0};
        const bool ended = ::poll(&entry, 1, int(std::chrono::milliseconds(xpctest::hangGuard).count())) == 1;
        ::close(pidfd);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
    }
    return ::waitpid(child, &status, 0) == child;
}

// What a peer child does once connected and its call is sent.
enum class Then {
    awaitReply,  // exits 0 when a reply came, 1 when the server closed first
    execCat,     // becomes /usr/bin/cat reading the socket, its output to `output`
};

struct PeerPlan {
    uid_t uid;
    std::vector<gid_t> groups;
    Then then = Then::awaitReply;
    int output = -1;
    int errors = -1;
};

// Forks a child that takes `plan`'s user and groups, connects to `socketPath`
// and sends one call. Everything is prepared before the fork: the child makes
// only system calls.
pid_t spawnPeer(const std::filesystem::path& socketPath, const PeerPlan& plan) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.native().copy(address.sun_path, sizeof address.sun_path - 1);
    const platform::Bytes frame = xpctest::requestFrame(countRequest);
    const char* const catArguments[] = {"cat", nullptr};
    const pid_t child = ::fork();
    if (child != 0) return child;

    if (::setgroups(plan.groups.size(), plan.groups.data()) != 0 || ::setgid(plan.uid ? nobody : 0) != 0 ||
        ::setuid(plan.uid) != 0)
        ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(2);
    // A refused peer may be closed before its call is out; what tells is the
    // reply.
    [[maybe_unused]] auto sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (plan.then == Then::execCat) {
        ::dup2(fd, 0);
        ::dup2(plan.output, 1);
        ::dup2(plan.errors, 2);
        ::execv("/usr/bin/cat", const_cast<char* const*>(catArguments));
        ::_exit(4);
    }
    char byte = 0;
    ::_exit(::read(fd, &byte, 1) == 1 ? 0 : 1);
}

class ControlAdmissionTest : public xpctest::XPCServiceTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "switching a child to another user needs root";
        XPCServiceTest::SetUp();
        // Other accounts must reach the socket's folder.
        std::filesystem::permissions(folder, std::filesystem::perms(0755));
        object->on("count:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
        XPCServiceTest::controlGroup = testGroup;
    }

    // Lets every account connect, so the listener alone decides.
    void openSocketFileToAll() { ::chmod(socketPath.c_str(), 0666); }
};

TEST_F(ControlAdmissionTest, AdmitsRootAndTheControlGroupOnly) {
    struct Case {
        const char* name;
        PeerPlan peer;
        bool admitted;
    };
    const Case cases[] = {
        {"nobody without the group", {nobody, {}}, false},
        {"nobody with the group as a supplementary group", {nobody, {100, testGroup}}, true},
        {"root", {0, {}}, true},
    };
    listen();
    openSocketFileToAll();
    int expectedCalls = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        int status = 0;
        ASSERT_TRUE(waitForExit(spawnPeer(socketPath, entry.peer), status));
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), entry.admitted ? 0 : 1);
        if (entry.admitted) ++expectedCalls;
        EXPECT_EQ(object->invocations(), expectedCalls);
    }
    EXPECT_EQ(delegate->offered(), expectedCalls);
}

TEST_F(ControlAdmissionTest, SocketFileLetsInRootAndTheGroup) {
    auto check = [this](std::optional<gid_t> group, mode_t mode) {
        auto listener = platform::XPCListener::atSocket(socketPath);
        listener->setControlGroup(group);
        ASSERT_TRUE(listener->resume());
        struct stat status {};
        ASSERT_EQ(::lstat(socketPath.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, mode);
        EXPECT_EQ(status.st_uid, 0u);
        if (group) {
            EXPECT_EQ(status.st_gid, *group);
        }
        listener->invalidate();
    };
    check(testGroup, 0660);
    check(std::nullopt, 0600);
}

// A peer connects, sends a call, then becomes a root-owned system program that
// meets the requirement. Its user decides, not the program it became.
TEST_F(ControlAdmissionTest, PeerThatExecsATrustedProgramIsJudgedByItsUser) {
    struct Case {
        const char* name;
        std::vector<gid_t> groups;
        bool admitted;
    };
    const Case cases[] = {
        {"user outside the group", {}, false},
        {"user in the group", {testGroup}, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Closes in the child at exec: the lookup looks only after the peer
        // became the other program.
        int execSignal[2];
        int output[2];
        ASSERT_EQ(::pipe2(execSignal, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        std::atomic<int> lookups{0};
        auto listener = listen("anchor apple", [&, signal = execSignal[0]](pid_t pid, int pidfd) {
            char byte;
            while (::read(signal, &byte, 1) > 0) {
            }
            // Counted after the read: the test reads the count before it
            // closes the pipe, which orders this read before that close.
            ++lookups;
            return platform::CodeIdentity::ofProcess(pid, pidfd);
        });
        openSocketFileToAll();
        const int before = object->invocations();

        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t child = spawnPeer(socketPath, {nobody, entry.groups, Then::execCat, output[1], quiet});
        ::close(quiet);
        ::close(execSignal[1]);
        ::close(output[1]);
        // cat passes on what the server sends: a reply, or the end when closed.
        char reply[4096];
        pollfd readable{output[0], POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, int(std::chrono::milliseconds(xpctest::hangGuard).count())), 1);
        const bool replied = ::read(output[0], reply, sizeof reply) > 0;
        ::kill(child, SIGKILL);
        int status = 0;
        EXPECT_TRUE(waitForExit(child, status));
        const int lookupsDone = lookups.load();
        ::close(execSignal[0]);
        ::close(output[0]);

        EXPECT_EQ(replied, entry.admitted);
        EXPECT_EQ(object->invocations() - before, entry.admitted ? 1 : 0);
        EXPECT_EQ(lookupsDone, entry.admitted ? 1 : 0);
        listener->invalidate();
    }
}

}  // namespace
