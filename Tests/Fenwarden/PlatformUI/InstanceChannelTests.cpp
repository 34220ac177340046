/*
 * Exercises the Unix socket through which a second instance hands its files, or an empty reopen
 * message, to the first. The fixture listens in a temporary folder, and raw sockets play the
 * misbehaving peers: too long, cut off, silent or too many. Sender and listener share one thread,
 * so nothing is received until a test pumps the event loop, and time limits are passed by
 * advancing the test clock. The last tests cover who may take part, by the mode and owner of the
 * folder and the user behind the socket.
 */
#include "Fenwarden/PlatformUI/InstanceChannel.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

TEST(InstanceMessage, DecodesOneTerminatedLineOnly) {
    const InstanceMessage files{{"/home/a/b.fenwarden", "/tmp/c d.fenwarden"}};
    EXPECT_EQ(InstanceMessage::decode(files.encoded()), files);
    EXPECT_EQ(InstanceMessage::decode(InstanceMessage{}.encoded()), InstanceMessage{});

    // Each row breaks one rule: no text, no line end, two lines, an entry that is no string, a
    // value that is no list, a top level that is no object, broken JSON and a bare line end. The
    // last row is well-formed JSON, but its wrapping adds 14 bytes to maximumSize characters, so
    // it fails on length alone.
    const std::vector<std::string> refused{
        "",
        R"({"open":[]})",  // unterminated
        "{\"open\":[]}\n{\"open\":[]}\n",
        "{\"open\":[1]}\n",
        "{\"open\":\"/a\"}\n",
        "[\"/a\"]\n",
        "{\"open\":[\"/a\"\n",
        "\n",
        "{\"open\":[\"" + std::string(InstanceMessage::maximumSize, 'a') + "\"]}\n",
    };
    for (const auto& text : refused) EXPECT_EQ(InstanceMessage::decode(text), std::nullopt) << text.substr(0, 40);
}

TEST(InstanceChannel, AdmitsOnlyPeersOfItsOwnUser) {
    EXPECT_TRUE(admitsPeer(ucred{.pid = 10, .uid = 1000, .gid = 1000}, 1000));
    // Root is refused as well: the user must be equal, and the matching group 1000 does not help.
    EXPECT_FALSE(admitsPeer(ucred{.pid = 10, .uid = 0, .gid = 1000}, 1000));
    EXPECT_FALSE(admitsPeer(ucred{.pid = 10, .uid = 1001, .gid = 1000}, 1000));
}

class InstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(channel.listen([this](const InstanceMessage& message) { received.push_back(message); }));
    }

    // A peer that connects and writes `bytes`, then keeps the connection or
    // hangs up.
    platform::FileDescriptor connectAndWrite(const std::string& bytes) {
        platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        connectAndWrite(socket, bytes);
        return socket;
    }
    // connect succeeds once the kernel has queued the connection, so this works before the channel
    // has accepted anything. MSG_NOSIGNAL turns a write to a closed peer into a failed expectation
    // instead of a SIGPIPE that would end the test program.
    void connectAndWrite(const platform::FileDescriptor& socket, const std::string& bytes) {
        const std::string path = (folder / "instance.sock").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // recv gives 0 only at the end of the stream. A connection that is still open and has nothing
    // to read gives -1 at once because of MSG_DONTWAIT, so this never blocks.
    static bool closedByChannel(const platform::FileDescriptor& peer) {
        char byte;
        return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }

    // Lets the channel take what the kernel already holds for it, turn by
    // turn of the event loop (nothing waits), until `done`.
    bool pump(const std::function<bool()>& done = [] { return false; }) {
        // The bound makes a condition that never comes true end in false instead of a hang. With
        // the default `done` all 1000 turns run and the result says nothing, so such callers
        // ignore it.
        for (int turn = 0; turn < 1000; ++turn) {
            QCoreApplication::processEvents();
            time.settle();
            if (done()) return true;
        }
        return false;
    }

    platform::LogCapture logs;
    testsupport::AppTestTime time;
    // The order of these members matters: folder is built from scratch and channel from folder,
    // and on destruction the channel goes before the folder it listens in.
    testsupport::TemporaryFolder scratch{"instance-channel"};
    std::filesystem::path folder = scratch.path() / "fenwarden";
    InstanceChannel channel{folder};
    std::vector<InstanceMessage> received;
};

TEST_F(InstanceChannelTest, ASecondInstancesFilesAndReopenReachTheFirst) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The fixture only names this folder and never makes it, so its mode is the channel's doing.
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    ASSERT_TRUE(InstanceChannel::send(folder, InstanceMessage{{"/a/b.fenwarden"}}));
    ASSERT_TRUE(pump([&] { return received.size() == 1; }));
    ASSERT_TRUE(InstanceChannel::send(folder, InstanceMessage{}));
    // The first message is awaited before the second is sent, which fixes the order that the
    // checks on received[0] and received[1] rely on.
    ASSERT_TRUE(pump([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0].files, std::vector<std::string>{"/a/b.fenwarden"});
    EXPECT_TRUE(received[1].files.empty()) << "a reopen";
}

TEST_F(InstanceChannelTest, OversizeUnterminatedAndSlowMessagesAreRefused) {
    {
        // More than the limit without a line end: dropped as soon as it is too long.
        const std::string oversize(InstanceMessage::maximumSize + 2, 'x');
        auto peer = connectAndWrite(oversize);
        char byte;
        ASSERT_TRUE(pump([&] { return ::recv(peer.get(), &byte, 1, MSG_DONTWAIT) == 0; }));
    }
    {
        // A message that is cut off: the peer hangs up before its line end.
        auto peer = connectAndWrite(R"({"open":["/a.fenwarden"]})");
    }
    // A peer that never ends its line is dropped after the time limit.
    auto slow = connectAndWrite(R"({"open":[)");
    // Lets the channel accept the slow peer before the clock moves. A peer still waiting in the
    // kernel's queue has no time limit running yet, so advancing first would not drop it.
    pump();
    time.advance(InstanceChannel::peerTimeLimit);
    char byte;
    ASSERT_TRUE(pump([&] { return ::recv(slow.get(), &byte, 1, MSG_DONTWAIT) == 0; }));
    // Holds for all three peers, including the one that sent complete JSON and hung up: without
    // its line end the message does not count.
    EXPECT_TRUE(received.empty());

    // The channel still listens.
    ASSERT_TRUE(InstanceChannel::send(folder, InstanceMessage{}));
    EXPECT_TRUE(pump([&] { return received.size() == 1; }));
}

TEST_F(InstanceChannelTest, IdlePeersAreBoundedAndTimedOutWhileTheChannelListensOn) {
    constexpr size_t beyond = 8;
    std::vector<platform::FileDescriptor> idle;
    // With a limit of 16 this opens 24 connections. They send nothing, so each one accepted keeps
    // its place until its time runs out.
    for (size_t each = 0; each < InstanceChannel::mostPeers + beyond; ++each) idle.push_back(connectAndWrite(""));
    ASSERT_TRUE(pump([&] { return size_t(std::count_if(idle.begin(), idle.end(), closedByChannel)) == beyond; }));
    for (size_t each = 0; each < idle.size(); ++each) {
        // Connections are accepted in the order they were made, so peers 0 to 15 keep their places
        // and 16 to 23 are closed. Checking each index shows that a newcomer does not push out an
        // older peer.
        EXPECT_EQ(closedByChannel(idle[each]), each >= InstanceChannel::mostPeers) << "peer " << each;
    }
    EXPECT_TRUE(logs.contains("The instance socket turns peers away while 16 are open"));

    time.advance(InstanceChannel::peerTimeLimit);
    // Once the idle peers are timed out their places are free again, which the message sent next
    // depends on.
    ASSERT_TRUE(pump([&] { return std::all_of(idle.begin(), idle.end(), closedByChannel); }));
    ASSERT_TRUE(InstanceChannel::send(folder, InstanceMessage{{"/a.fenwarden"}}));
    EXPECT_TRUE(pump([&] { return received.size() == 1; }));
}

TEST_F(InstanceChannelTest, APeerThatCannotBeAcceptedIsLoggedAndTakenOnceDescriptorsAreFree) {
    // Made before the descriptors run out, since socket() would fail afterwards; connecting an
    // existing socket needs no new descriptor in this process.
    platform::FileDescriptor waiting(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit usual{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
    const auto open = size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
    // Leaves a little room above what is open now, so that the loop below has few descriptors to
    // take: with 20 counted, the soft limit becomes 28. The hard limit stays as it was, which
    // allows the usual limit to be set again.
    const rlimit tight{open + 8, usual.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<platform::FileDescriptor> taken;
    // Duplicates descriptor 0 into the lowest free number until none is left below the limit, gaps
    // included. From then on accept fails with errno 24, which is EMFILE on Linux.
    for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) taken.emplace_back(fd);

    connectAndWrite(waiting, InstanceMessage{{"/a.fenwarden"}}.encoded());
    // The result is not checked here on purpose: the descriptors and the limit are given back
    // first, and the log is checked after that, so a failure cannot leave the process short of
    // descriptors.
    pump([&] { return logs.contains("The instance socket cannot accept a peer (errno 24); it tries again every 1 s"); });
    taken.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
    EXPECT_TRUE(logs.contains("The instance socket cannot accept a peer (errno 24); it tries again every 1 s"));
    EXPECT_TRUE(std::filesystem::is_socket(folder / "instance.sock")) << "the socket went with the failure";

    // The connection and its message have waited in the kernel all along, so the next attempt
    // after the back-off finds both without the peer sending again.
    time.advance(InstanceChannel::acceptBackOff);
    EXPECT_TRUE(pump([&] { return received.size() == 1; }));
}

TEST_F(InstanceChannelTest, NothingIsHandedOverThroughAFolderOpenToOthers) {
    // The channel is already listening, so only the sender's look at the folder can stop the
    // message. Mode 0755 lets others in, and send must refuse.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_FALSE(InstanceChannel::send(folder, InstanceMessage{{"/a.fenwarden"}}));
    pump();
    EXPECT_TRUE(received.empty());
}

TEST(InstanceChannelFolder, NothingIsHandedToAnInstanceOfAnotherUser) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    platform::LogCapture logs;
    testsupport::AppTestTime time;
    testsupport::TemporaryFolder scratch("instance-channel");
    const auto folder = scratch.path() / "fenwarden";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Our own private folder, and a socket bound there that another user
    // listens on: the kernel names the listener's user at listen().
    const std::string path = (folder / "instance.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    int listening[2];
    ASSERT_EQ(::pipe2(listening, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups and group id are dropped before the user id, because the process may no longer
        // change them once it has stopped being root. listen() comes last so that the kernel
        // records user 65534 for the socket that root bound.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::listen(socket.get(), 8) != 0)
            ::_exit(1);
        (void)!::write(listening[1], "1", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(listening[1]);
    pollfd ready{listening[0], POLLIN, 0};
    char byte = 0;
    // The parent has closed its own writing end, so a child that exits early shows up as the end
    // of the pipe: poll returns, read gives 0 and listens is false. Without that close, the wait
    // would last the full 20 seconds.
    const bool listens = ::poll(&ready, 1, 20000) == 1 && ::read(listening[0], &byte, 1) == 1;
    ::close(listening[0]);
    // Only non-fatal checks are used in here, since an early return would leave the child in
    // pause() without being killed and reaped.
    if (listens) {
        EXPECT_FALSE(InstanceChannel::send(folder, InstanceMessage{{"/a.fenwarden"}}));
        EXPECT_TRUE(logs.contains("The instance socket is not served by this user: nothing handed over"));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(listens) << "the other user's listener did not start";
}

TEST(InstanceChannelFolder, AFolderOfAnotherUserIsNotUsed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    testsupport::AppTestTime time;
    testsupport::TemporaryFolder scratch("instance-channel");
    const auto folder = scratch.path() / "fenwarden";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // The mode is the private 0700 and root could enter the folder anyway, so the refusal can only
    // come from comparing the owner.
    InstanceChannel channel(folder);
    EXPECT_FALSE(channel.listen([](const InstanceMessage&) {}));
    EXPECT_FALSE(InstanceChannel::send(scratch.path() / "missing", InstanceMessage{}));
}

}  // namespace
}  // namespace fenwarden
