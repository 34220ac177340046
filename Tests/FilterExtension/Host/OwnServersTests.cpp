// The switch "allow the product's own servers" lets the host of the product's
// web site through in white-list mode, with the daemon's own environment.

#include <gtest/gtest.h>

#include "FilterExtension/Host/ExtensionEntry.h"
#include "Platform/HTTP/URLParts.h"
#include "Tests/FenwardenFilter/FilterState/FilterStateFixture.h"

namespace fenwarden::testing {
namespace {

class OwnServersTest : public FilterStateTest {
protected:
    // The filter state of the daemon's environment, in the test's folder,
    // with a white list and a secure connection's program allowed.
    std::shared_ptr<FilterState> daemonState(bool allowServer) {
        FilterEnvironment daemon = ExtensionEntry::environment();
        daemon.folder = folder;
        auto files = StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"));
        blockLog = BlockLog::make(folder / "log", files);
        auto made = std::make_shared<FilterState>(daemon, time.clock(), files, neighbours());
        made->decide("org.example.vpn", SecureConnectionApp::State::allowed);
        FilterConfig config;
        config.mode = Policy::Mode::enforce;
        config.listMode = Policy::ListMode::allowlist;
        config.listText = "listed.example";
        config.allowServer = allowServer;
        made->apply(config);
        return made;
    }

    // A connection to `host` that leaves directly.
    static Policy::Decision decisionFor(const Policy& policy, const std::string& host) {
        Policy::ConnectionFacts facts;
        facts.host = host;
        facts.ip = "192.0.2.80";
        facts.path = Policy::Path::direct;
        return policy.decide(facts);
    }
};

TEST_F(OwnServersTest, TheProductSitesHostPassesAWhiteListOnlyWithTheSwitchOn) {
    const auto site = platform::parseURL(FENWARDEN_PRODUCT_SITE_URL);
    ASSERT_TRUE(site && site->host);
    EXPECT_EQ(ExtensionEntry::environment().ownServers, std::vector<std::string>{*site->host});

    const Policy allowing = daemonState(true)->currentPolicy();
    EXPECT_EQ(decisionFor(allowing, *site->host), Policy::Decision::allow(Policy::Reason::server));
    EXPECT_EQ(decisionFor(allowing, "www." + *site->host), Policy::Decision::allow(Policy::Reason::server));
    EXPECT_EQ(decisionFor(allowing, "other.example"), Policy::Decision::block());

    const Policy refusing = daemonState(false)->currentPolicy();
    EXPECT_EQ(decisionFor(refusing, *site->host), Policy::Decision::block());
}

}  // namespace
}  // namespace fenwarden::testing
