// The daemon's own services as the built daemon runs them, in a network
// namespace of the test's: a physical network whose router is the servers'
// namespace, and a tun device that carries the default route as the secure
// connection's tunnel. With a white list enforced, split routes and traffic
// statistics on, a listed network is routed past the tunnel through the
// router until the daemon ends, and a followed flow's bytes reach the traffic
// statistics.

#include <algorithm>
#include <chrono>
#include <functional>
#include <spawn.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonProcess.h"
#include "Tests/Support/NetworkNamespace.h"
#include "Tests/Support/TestProcess.h"

namespace fenwarden::testing {
namespace {

// The servers' second address is listed; their first is the router's.
constexpr const char* listedServer = blockedServer;
constexpr const char* listedRoute = "203.0.113.0/24 via 198.51.100.2 dev fwd0 proto 245";

// `ip -o monitor route`, started before the daemon, so no change escapes it.
class RouteMonitor {
public:
    RouteMonitor() {
        int output[2];
        if (pipe2(output, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>("/usr/sbin/ip"), const_cast<char*>("-o"), const_cast<char*>("monitor"),
                        const_cast<char*>("route"), nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) pid = 0;
        posix_spawn_file_actions_destroy(&actions);
        close(output[1]);
        reading = output[0];
    }
    ~RouteMonitor() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (reading >= 0) close(reading);
    }

    // Reads lines until one begins with `start`; false when none came.
    bool waitFor(const std::string& start) {
        pollfd readable{reading, POLLIN, 0};
        while (true) {
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line.starts_with(start)) return true;
            }
            char buffer[4096];
            ssize_t got = 0;
            if (poll(&readable, 1, waitLimitMilliseconds) <= 0 || (got = read(reading, buffer, sizeof buffer)) <= 0)
                return false;
            pending.append(buffer, size_t(got));
        }
    }

private:
    pid_t pid = 0;
    int reading = -1;
    std::string pending;
};

class DaemonServicesTest : public DaemonProcessTest {
protected:
    // Asks `call` until `answered` holds for its answer; false when the
    // guard ran out first.
    bool askUntil(const std::string& call, const std::function<bool(const nlohmann::json&)>& answered) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMilliseconds);
        while (std::chrono::steady_clock::now() < guard) {
            const auto answer = nlohmann::json::parse(control(call), nullptr, false);
            if (!answer.is_discarded() && answered(answer)) return true;
        }
        return false;
    }
};

TEST_F(DaemonServicesTest, ListedNetworksArePastTheTunnelAndTheirTrafficIsCounted) {
    if (geteuid() != 0) GTEST_SKIP() << "routes, tunnels and the filter's rules need root";
    if (!netnstest::inChild()) return netnstest::runInChild("DaemonServicesTest.*");
    netnstest::enterNewNamespace();
    ServerNamespace servers;
    ASSERT_TRUE(servers.start());
    ASSERT_TRUE(netnstest::run("ip addr add 198.51.100.1/24 dev fwd0 && ip link set fwd0 up && ip link set lo up && "
                               "ip route add default via 198.51.100.2 dev fwd0 metric 100"));
    // The secure connection's program holds its tun device: a program of its own, so that the
    // test's connections are not those of a possible secure connection's program, whose traffic
    // the filter does not follow until the user judged it.
    auto tunnel = TestProcess::start(TestProcess::program(), {"--tun", "fwtun0"});
    ASSERT_TRUE(tunnel && tunnel->ready()) << (tunnel ? tunnel->lastLine() : "not started");
    ASSERT_TRUE(netnstest::run("ip addr add 10.8.0.2/24 dev fwtun0 && ip link set fwtun0 up && "
                               "ip route add 0.0.0.0/1 dev fwtun0 && ip route add 128.0.0.0/1 dev fwtun0"));
    RouteMonitor routes;

    launch();
    ASSERT_TRUE(becameReady()) << log();
    // A secure connection's program the user allowed: the white list waits for one.
    ASSERT_EQ(control("decide org.example.vpn allowed"), "true");
    ASSERT_EQ(control(R"(configure '{"mode": "enforce", "listMode": "allowlist", "listText": "203.0.113.0/24",)"
                      R"( "splitRoutes": true, "trafficStatistics": true}')"),
              "true");
    EXPECT_TRUE(routes.waitFor(listedRoute)) << log();

    EXPECT_EQ(reachAsNobody(listedServer), Reach::echoed);  // past the tunnel, through the router
    EXPECT_TRUE(askUntil("traffic 1", [](const nlohmann::json& days) {
        return days.is_array() && std::any_of(days.begin(), days.end(), [](const nlohmann::json& day) {
                   return day.is_object() && day.value("direct", int64_t(0)) > 0;
               });
    })) << control("traffic 1") << log();

    EXPECT_EQ(endWith(SIGTERM), 0) << log();
    EXPECT_EQ(commandOutput("ip -o route show proto 245"), "");
}

}  // namespace
}  // namespace fenwarden::testing
