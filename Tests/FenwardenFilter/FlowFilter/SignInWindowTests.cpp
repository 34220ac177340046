// The sign-in window as real processes: copies of the test helper named as
// the desktop's portal helper and its page loader, the one starting the
// other, and a page load of the loader that the white list blocks: it is
// the window's, noted with the window's owner until the window ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "FlowWorld.h"
#include "Platform/Processes/Process.h"
#include "Support/TemporaryFolder.h"
#include "Support/TestProcess.h"

namespace fenwarden::testing {
namespace signin {

namespace fs = std::filesystem;

// The flow world with the processes, the sign-in and the owners of the
// running system. Programs of `systemFolder` stand for system programs,
// which live in root's folders: they are named by their file names and
// count as the system's.
class FlowWorldTest : public fenwarden::testing::FlowWorldTest {
protected:
    FlowNeighbours flowFakes() override {
        FlowNeighbours world = fenwarden::testing::FlowWorldTest::flowFakes();
        const FlowNeighbours system = FlowNeighbours::standard();
        world.identify = [folder = systemFolder](platform::ByteSpan token) {
            AppIdentity identity = AppIdentity::fromToken(platform::Bytes(token.begin(), token.end()));
            if (identity.path && fs::path(*identity.path).parent_path() == folder) {
                identity.identifier = fs::path(*identity.path).filename().string();
                identity.isApple = true;
            }
            return identity;
        };
        world.signIn = system.signIn;
        world.processOwner = system.processOwner;
        return world;
    }

    // The filter state asks the fake whether an owner runs: it answers as
    // the system's process table does now.
    void runningAsNow(const TunnelGuard::Owner& owner) {
        runningOwners.clear();
        if (SystemProcesses().isRunning(owner.pid, owner.started)) runningOwners.insert(owner);
    }

    testsupport::TemporaryFolder programs{"fenwarden-sign-in"};
    const fs::path systemFolder = fs::canonical(programs.path());
};

TEST_F(FlowWorldTest, SignInWindow) {
    const fs::path window = systemFolder / "gnome-shell-portal-helper";
    const fs::path loader = systemFolder / "WebKitNetworkProcess";
    ASSERT_TRUE(TestProcess::copyTo(window) && TestProcess::copyTo(loader));
    auto family = TestProcess::start(window, {"--launch", loader.string(), "--pid"});
    ASSERT_TRUE(family && family->ready()) << (family ? family->lastLine() : "not started");
    const auto loaderProcess = platform::Process::open(family->ports().front());
    const auto windowProcess = platform::Process::open(family->pid());
    ASSERT_TRUE(loaderProcess && windowProcess);
    const auto loaderToken = loaderProcess->auditToken();
    const auto windowStarted = windowProcess->started();
    ASSERT_TRUE(loaderToken && windowStarted);
    const TunnelGuard::Owner windowOwner{family->pid(), *windowStarted};

    state().decide("org.example.vpn", SecureConnectionApp::State::allowed);  // the white list does not wait
    configure(Policy::Mode::enforce, Policy::ListMode::allowlist, "listed.example");
    routes["192.0.2.30"] = "eth0";
    enable();
    settleAll();

    FlowFacts page;
    page.remote = "192.0.2.30";
    page.port = "22";  // nothing to read a name from: decided at once
    page.hostname = "portal.example";
    page.pid = std::nullopt;
    page.token = loaderToken;
    EXPECT_EQ(verdictOf(open(page)), platform::NEFilterNewFlowVerdict::drop());
    ASSERT_EQ(blockLogged().size(), 1u);
    EXPECT_EQ(blockLogged().front().app, "gnome-shell-portal-helper") << "the page load is the window's";

    runningAsNow(windowOwner);
    advance(600);  // long past the two minutes a note without its window lasts
    EXPECT_TRUE(state().report().signInBlocked) << "noted with the window's process and start";

    family->stop();  // the loader ends, and the window with it
    runningAsNow(windowOwner);
    EXPECT_FALSE(state().report().signInBlocked);
}

}  // namespace signin
}  // namespace fenwarden::testing
