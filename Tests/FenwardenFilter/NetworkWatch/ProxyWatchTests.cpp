/*
 * Drives a ProxyWatch through proxy settings, name lookups, flow notes and the loopback
 * self-check, and looks at its answers, log lines and change callback. A test that changes the
 * fakes does so first, because the watch is built at the first call of watch(). Names are resolved
 * off the calling thread, so time.settle() comes before their results are read. Limits are checked
 * to the second by moving manual time.
 */
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"

#include <algorithm>
#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/ProxyWatchFixture.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Time/Clock.h"

using fenwarden::ProxyPair;
using fenwarden::ProxySettings;
using fenwarden::ProxyWatch;
using Holder = fenwarden::ProxyWatch::Holder;
using Kind = fenwarden::ProxyWatch::Holder::Kind;

namespace {

class ProxyWatchTest : public ::testing::Test {
protected:
    // Builds the watch once, with whatever `neighbours` holds then, and gives the same one
    // afterwards.
    ProxyWatch& watch() {
        if (!made) made = std::make_unique<ProxyWatch>(neighbours, platform::Logger("tech.tavrin.fenwarden", "filter"));
        return *made;
    }
    platform::Date now() { return platform::Clock::current().now(); }
    bool logged(std::string_view start) const {
        const auto lines = logs.messages();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
    }

    // Declared first so that it is destroyed last: the watch goes before the logs, the fakes and
    // the manual time it was made under.
    platform::ManualTimeScope time;
    platform::LogCapture logs;
    std::shared_ptr<std::map<std::string, std::vector<std::string>>> names =
        std::make_shared<std::map<std::string, std::vector<std::string>>>();
    ProxyWatch::Neighbours neighbours = fenwarden::testing::quietProxyNeighbours(names);
    std::unique_ptr<ProxyWatch> made;
};

ProxySettings settingsOf(std::vector<ProxyPair> pairs, bool autoConfig = false) { return {std::move(pairs), autoConfig}; }

TEST_F(ProxyWatchTest, LocalhostGivesTwoLoopbackEntriesAndOneByName) {
    watch().update(settingsOf({{"localhost", "8080"}}));
    // The name map is empty, so the two addresses don't come from the resolver, and they are there
    // without waiting for it.
    EXPECT_EQ(watch().endpoints(true), (std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "8080"}, {"::1", "8080"}}));
    EXPECT_EQ(watch().names(), (std::set<std::string>{"localhost", "127.0.0.1", "::1"}));
    EXPECT_TRUE(logs.contains("proxies: 2 addresses"));

    const auto byName = watch().found(std::nullopt, "LocalHost", "8080");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->pair, (ProxyPair{"localhost", "8080"}));
    EXPECT_EQ(byName->holder.kind, Kind::unknown);
    EXPECT_TRUE(watch().found("::1", std::nullopt, "8080"));
    // Without a port nothing matches, though address and name both fit.
    EXPECT_FALSE(watch().found("127.0.0.1", "localhost", std::nullopt));
    EXPECT_FALSE(watch().found("127.0.0.1", std::nullopt, "8081"));
}

TEST_F(ProxyWatchTest, PlacesGiveHoldersAndEndpointsAreSortedAsText) {
    (*names)["proxy.example"] = {"::ffff:10.0.0.10", "10.0.0.10", "198.51.100.7", "bad", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    watch().update(settingsOf({{"10.0.0.2", "3128"}, {"proxy.example", "8080"}, {"192.168.1.20", "1080"}}));
    time.settle();

    // In text order .10 comes before .2, because '1' sorts before '2'; equal addresses are ordered
    // by port.
    EXPECT_EQ(watch().endpoints(false), (std::vector<std::pair<std::string, std::string>>{
                                            {"10.0.0.10", "8080"}, {"10.0.0.2", "3128"}, {"10.0.0.2", "8080"},
                                            {"10.0.0.3", "8080"}}));
    EXPECT_EQ(watch().endpoints(true).size(), 5u);  // with this machine's own address, never the internet's
    EXPECT_EQ(watch().found("10.0.0.2", std::nullopt, "3128")->holder.kind, Kind::device);
    EXPECT_EQ(watch().found("198.51.100.7", std::nullopt, "8080")->holder.kind, Kind::internet);
    // One of this name's addresses is on the internet, yet its device addresses decide.
    EXPECT_EQ(watch().found(std::nullopt, "PROXY.example", "8080")->holder.kind, Kind::device);
    EXPECT_EQ(watch().found("192.168.1.20", std::nullopt, "1080")->holder.kind, Kind::unknown);
    EXPECT_TRUE(logs.contains("proxies: 6 addresses"));
}

TEST_F(ProxyWatchTest, ChangesLogOnceAndCallTheCallback) {
    int calls = 0;
    watch().onChange([&] { ++calls; });
    // The rows build on each other: `calls` is the running total, and a null `line` means that the
    // update must log nothing. An address with two ports counts twice, so the last row has three
    // entries from two addresses.
    struct Row {
        const char* label;
        ProxySettings settings;
        int calls;
        const char* line;
    } rows[] = {
        {"one entry", settingsOf({{"10.0.0.1", "80"}}), 1, "proxies: 1 address"},
        {"same again", settingsOf({{"10.0.0.1", "80"}}), 1, nullptr},
        {"automatic setup", settingsOf({{"10.0.0.1", "80"}}, true), 2, "proxies: 1 address, automatic setup"},
        {"three entries", settingsOf({{"10.0.0.1", "80"}, {"10.0.0.2", "80"}, {"10.0.0.1", "81"}}), 3,
         "proxies: 3 addresses"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        logs.clear();
        watch().update(row.settings);
        EXPECT_EQ(calls, row.calls);
        if (row.line) {
            EXPECT_TRUE(logs.contains(row.line));
        } else {
            EXPECT_FALSE(logged("proxies:"));
        }
    }
    EXPECT_EQ(watch().state(now(), false).unchecked, std::nullopt);
    watch().update(settingsOf({{"10.0.0.1", "80"}}, true));
    EXPECT_EQ(watch().state(now(), false).unchecked, "autoConfig");
}

TEST_F(ProxyWatchTest, ARebuildOvertakenByANewerUpdateIsDropped) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> resolving;
    neighbours.resolveName = [&, released](const std::string&) {
        // A second lookup would throw here, since a promise takes its value once.
        resolving.set_value();
        released.wait();
        return std::vector<std::string>{"10.9.9.9"};
    };
    watch().update(settingsOf({{"slow.example", "80"}}));
    // The second update must come while the first lookup is under way, or there would be nothing
    // to overtake.
    resolving.get_future().wait();
    watch().update(settingsOf({{"10.0.0.1", "80"}}));
    release.set_value();
    time.settle();
    EXPECT_EQ(watch().endpoints(false), (std::vector<std::pair<std::string, std::string>>{{"10.0.0.1", "80"}}));
    EXPECT_FALSE(watch().names().contains("10.9.9.9"));
}

TEST_F(ProxyWatchTest, WindowsOfTheFlowNotes) {
    watch().update(settingsOf({{"10.0.0.1", "80"}}));
    const platform::Date start = now();
    {
        // The notes are written under the watch's lock; the block gives it up before the queries
        // below.
        std::lock_guard hold(watch().lock);
        watch().noteHolder({Kind::device, std::nullopt}, start);
        watch().noteHolder({Kind::client, "org.example.vpn"}, start);
        watch().udpRelayAt = start;
    }
    // A device noted as holder counts for less than 600 seconds: 599 is inside, 600 is outside.
    // The relay note below has the same open end, at 10.
    EXPECT_TRUE(watch().state(start.adding(599), false).elsewhere);
    EXPECT_FALSE(watch().state(start.adding(600), false).elsewhere);
    EXPECT_TRUE(watch().udpRelayActive(true, start.adding(9.9)));
    EXPECT_FALSE(watch().udpRelayActive(true, start.adding(10)));
    EXPECT_FALSE(watch().udpRelayActive(false, start.adding(10)));  // no client holds a proxy here
    const auto clientAt = [&] {
        std::lock_guard hold(watch().lock);
        return watch().clientAt;
    };
    EXPECT_TRUE(ProxyWatch::isFresh(clientAt(), 10));
    // isFresh takes no date but reads the clock, so here time itself has to move.
    time.advance(10);
    EXPECT_FALSE(ProxyWatch::isFresh(clientAt(), 10));
}

// A loopback listener on a free port.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Port 0 in the zeroed address makes the kernel pick a free one, which is read back below.
        // On failure `port` stays empty, and the test checks that.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = std::to_string(ntohs(address.sin_port));
    }
    ~Listener() { ::close(fd); }
    // Blocks until the self-check's connection arrives.
    bool accepted() const {
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) return false;
        ::close(connection);
        return true;
    }
    int fd = -1;
    std::string port;
};

TEST_F(ProxyWatchTest, TheSelfCheckJudgesWhetherLoopbackConnectionsReachTheFilter) {
    const Listener listener;
    ASSERT_FALSE(listener.port.empty());
    watch().update(settingsOf({{"127.0.0.1", listener.port}}));

    watch().startSelfCheck();
    EXPECT_TRUE(listener.accepted());
    // Plays the filter's report of the flow; without one within two seconds the check fails.
    watch().noteSelfCheckFlow("127.0.0.1", listener.port);
    time.advance(2);
    EXPECT_FALSE(logged("proxy self-check"));
    EXPECT_EQ(watch().state(now(), false).unchecked, std::nullopt);

    // Each endpoint is tried once, when it turns up.
    watch().startSelfCheck();
    // No flow is noted this time, so a repeated check would have logged a failure.
    time.advance(2);
    EXPECT_FALSE(logged("proxy self-check"));

    const Listener other;
    // Only the new endpoint is tried, and no flow is noted for it before the two seconds are over.
    watch().update(settingsOf({{"127.0.0.1", listener.port}, {"127.0.0.2", other.port}}));
    watch().startSelfCheck();
    time.advance(1.9);
    EXPECT_EQ(watch().state(now(), false).unchecked, std::nullopt);
    time.advance(0.1);
    EXPECT_TRUE(logs.contains("proxy self-check: the loopback's connections don't reach the filter"));
    EXPECT_EQ(watch().state(now(), false).unchecked, "unseen");
    EXPECT_EQ(watch().state(now(), true).unchecked, std::nullopt);

    // A late flow still withdraws the verdict.
    watch().noteSelfCheckFlow("127.0.0.2", other.port);
    EXPECT_EQ(watch().state(now(), false).unchecked, std::nullopt);
}

}  // namespace
