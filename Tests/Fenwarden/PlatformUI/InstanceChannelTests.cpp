#include "Fenwarden/PlatformUI/InstanceChannel.h"

#include <cstring>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

TEST(InstanceMessage, DecodesOneTerminatedLineOnly) {
    const InstanceMessage files{{"/home/a/b.fenwarden", "/tmp/c d.fenwarden"}};
    EXPECT_EQ(InstanceMessage::decode(files.encoded()), files);
    EXPECT_EQ(InstanceMessage::decode(InstanceMessage{}.encoded()), InstanceMessage{});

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
        const std::string path = (folder / "instance.sock").string();
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
        return socket;
    }

    // Lets the channel take what the kernel already holds for it, turn by
    // turn of the event loop (nothing waits), until `done`.
    bool pump(const std::function<bool()>& done = [] { return false; }) {
        for (int turn = 0; turn < 1000; ++turn) {
            QCoreApplication::processEvents();
            time.settle();
            if (done()) return true;
        }
        return false;
    }

    testsupport::AppTestTime time;
    testsupport::TemporaryFolder scratch{"instance-channel"};
    std::filesystem::path folder = scratch.path() / "fenwarden";
    InstanceChannel channel{folder};
    std::vector<InstanceMessage> received;
};

TEST_F(InstanceChannelTest, ASecondInstancesFilesAndReopenReachTheFirst) {
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    ASSERT_TRUE(InstanceChannel::send(folder, InstanceMessage{{"/a/b.fenwarden"}}));
    ASSERT_TRUE(pump([&] { return received.size() == 1; }));
    ASSERT_TRUE(InstanceChannel::send(folder, InstanceMessage{}));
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
    pump();
    time.advance(InstanceChannel::peerTimeLimit);
    char byte;
    ASSERT_TRUE(pump([&] { return ::recv(slow.get(), &byte, 1, MSG_DONTWAIT) == 0; }));
    EXPECT_TRUE(received.empty());

    // The channel still listens.
    ASSERT_TRUE(InstanceChannel::send(folder, InstanceMessage{}));
    EXPECT_TRUE(pump([&] { return received.size() == 1; }));
}

TEST(InstanceChannelFolder, AFolderOfAnotherUserIsNotUsed) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    testsupport::AppTestTime time;
    testsupport::TemporaryFolder scratch("instance-channel");
    const auto folder = scratch.path() / "fenwarden";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    InstanceChannel channel(folder);
    EXPECT_FALSE(channel.listen([](const InstanceMessage&) {}));
    EXPECT_FALSE(InstanceChannel::send(scratch.path() / "missing", InstanceMessage{}));
}

}  // namespace
}  // namespace fenwarden
