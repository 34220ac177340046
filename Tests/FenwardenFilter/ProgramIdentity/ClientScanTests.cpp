/*
 * Runs ClientScan under a manual clock, with lambdas over fixture fields as its neighbours: a test
 * sets `yields` and `known`, then reads `proposed` and `scans`. The first two tests are about when
 * a scan runs and never look at files. The last one lays out programs and desktop entries on disk,
 * calls scanClients() directly, and checks both the proposals and the one logged line. It sets
 * file capabilities and gives a file to another owner, which needs privileges.
 */
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "ProgramFolders.h"
#include "Support/TestProcess.h"

using fenwarden::ClientScan;

namespace {

class ClientScanTest : public ::testing::Test {
protected:
    // The lambdas read the fixture's fields at the time of the call, so `yields` and `known` may
    // still change after make(). They capture `this`, so a scan must not outlive the fixture. A
    // missing signer is recorded as "?", which cannot equal the file key a test expects.
    std::unique_ptr<ClientScan> make(std::vector<std::filesystem::path> entryFolders = {}) {
        ClientScan::Neighbours neighbours;
        neighbours.yields = [this] { return yields; };
        neighbours.sandboxed = [] { return false; };
        neighbours.isKnownClient = [this](const std::string& key) { return known.contains(key); };
        neighbours.proposeClient = [this](const std::string& key, const std::optional<std::string>& signer) {
            proposed.emplace_back(key, signer.value_or("?"));
        };
        neighbours.refreshTunnelOwners = [this] { ++scans; };
        return std::make_unique<ClientScan>(std::move(entryFolders), folders.anchors(), "tech.own.app", "TESTTEAM",
                                            neighbours, platform::Logger("test", "filter"));
    }

    // A program with the right to administer the network.
    std::filesystem::path tunnelProvider(const std::filesystem::path& relative) {
        const auto program = folders.folderFor(relative) / relative.filename();
        TestProcess::copyTo(program);
        const uint8_t capability[20] = {0, 0, 0, 2, 0, 0x10, 0, 0};  // revision 2, CAP_NET_ADMIN permitted
        // A refusal is noted instead of failing, so that the test can skip itself. Each call
        // overwrites the flag, so it speaks for the latest program alone.
        capabilitiesRefused = setxattr(program.c_str(), "security.capability", capability, sizeof(capability), 0) != 0;
        return program;
    }

    std::filesystem::path entry(const std::string& relative, const std::string& exec) {
        return folders.file("applications/" + relative, "[Desktop Entry]\nType=Application\n" + exec + "\n");
    }

    platform::ManualTimeScope time;
    ProgramFolders folders;
    bool yields = false;
    bool capabilitiesRefused = false;
    std::set<std::string> known;
    std::vector<std::pair<std::string, std::string>> proposed;
    // Counts calls of refreshTunnelOwners. A full scan makes one, so this is the number of scans
    // that did their work.
    int scans = 0;
};

TEST_F(ClientScanTest, OneImmediateScanAtMostBesideTheTimer) {
    {
        auto scan = make();
        scan->startClientScan();
        // The request at 10 s gives the first scan, the timer at 60 s the second, and the hourly
        // repeat at 3660 s the third. The request made at 60 s must add nothing, or the last count
        // would be 4.
        time.advance(10);
        scan->requestClientScan();
        time.settle();
        EXPECT_EQ(scans, 1);
        EXPECT_TRUE(scan->clientScanFinished());
        time.advance(50);
        time.settle();
        EXPECT_EQ(scans, 2);  // the timer's first scan still runs at 60 s
        scan->requestClientScan();
        time.advance(3600);
        time.settle();
        EXPECT_EQ(scans, 3);  // hourly, and no second immediate scan
    }
    {
        // The counter belongs to the fixture and still holds 3 from the first block.
        scans = 0;
        auto scan = make();
        scan->startClientScan();
        time.advance(90);
        time.settle();
        scan->requestClientScan();
        time.settle();
        EXPECT_EQ(scans, 1);  // the timed scan finished first: no immediate one
    }
}

TEST_F(ClientScanTest, WhileYieldingAScanOnlyMarksItselfDone) {
    yields = true;
    auto scan = make();
    scan->requestClientScan();
    time.settle();
    // The finished flag turns true although refreshTunnelOwners was never called, so the flag
    // alone does not prove that anything was scanned.
    EXPECT_TRUE(scan->clientScanFinished());
    EXPECT_EQ(scans, 0);
}

TEST_F(ClientScanTest, DirectRootOwnedEntriesOfTunnelProvidersAreProposed) {
    const auto provider = tunnelProvider("opt/vpn/client");
    if (capabilitiesRefused) GTEST_SKIP() << "file capabilities cannot be set here";
    const auto system = tunnelProvider("system/bin/vpnd");
    // Of the entries below, this one alone ends up proposed. The quoted form under com.vpn.decided
    // shows that quotes around the program path are taken off.
    entry("com.vpn.client.desktop", "Exec=" + provider.string() + " --tray %U");
    entry("com.vpn.decided.desktop", "Exec=\"" + provider.string() + "\"");
    entry("com.system.vpn.desktop", "Exec=" + system.string());
    entry("tech.own.app.desktop", "Exec=" + provider.string());
    entry("nested/com.vpn.nested.desktop", "Exec=" + provider.string());
    // Names the same provider as com.vpn.client, so its absence from the results comes from its
    // owner.
    const auto foreign = entry("com.vpn.foreign.desktop", "Exec=" + provider.string());
    ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);
    entry("com.no.exec.desktop", "Name=Nothing");
    entry("com.relative.desktop", "Exec=client");
    entry("com.missing.desktop", "Exec=/nonexistent/client");
    // A known client is still logged as carrying a provider, but is not proposed again.
    known = {"com.vpn.decided"};

    platform::LogCapture log;
    auto scan = make({folders.root / "applications"});
    scan->scanClients();
    const std::string key = ProgramFolders::fileKey(provider);
    // Sorted so that the comparison does not depend on the order in which the folder lists its
    // entries.
    std::sort(proposed.begin(), proposed.end());
    EXPECT_EQ(proposed, (std::vector<std::pair<std::string, std::string>>{{"com.vpn.client", key}}));
    ASSERT_EQ(log.messages().size(), 1u);
    const std::string line = log.messages()[0];
    EXPECT_TRUE(line.starts_with("apps carrying a VPN provider: ")) << line;
    for (const char* listed : {"com.vpn.client", "com.vpn.decided"}) EXPECT_NE(line.find(listed), std::string::npos);
    for (const char* hidden : {"com.system.vpn", "tech.own.app", "nested", "foreign"}) {
        EXPECT_EQ(line.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_EQ(scans, 1);
}

}  // namespace
