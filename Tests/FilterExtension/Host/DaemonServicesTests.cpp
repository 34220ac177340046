// The daemon's own services as the built daemon runs them, in a network
// namespace of the test's: a physical network whose router is the servers'
// namespace, and a tun device that carries the default route as the secure
// connection's tunnel. With a white list enforced, split routes and traffic
// statistics on, a listed network is routed past the tunnel through the
// router until the daemon ends, a followed flow's bytes reach the traffic
// statistics, and a watched site's exit is measured by an IP-echo service on
// the physical network, whose name and certificate the test's own mount
// namespace makes good.

#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <spawn.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "DaemonProcess.h"
#include "FilterExtension/Records/SiteProbe/EchoServices.h"
#include "Tests/Support/HTTPSServer.h"
#include "Tests/Support/NetworkNamespace.h"
#include "Tests/Support/TestCertificates.h"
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

// In the servers' namespace: the IP-echo services' names on the router's
// address, over TLS with a certificate of a test authority, each request
// answered with one address; and a web server on the listed address that
// echoes each request head.
class EchoServices {
public:
    static constexpr const char* address = allowedServer;
    static constexpr const char* echoedAddress = "192.0.2.44";
    static constexpr uint16_t webPort = 80;

    // False when the server could not listen in the servers' namespace.
    bool start(const std::string& serversNamespace, const fs::path& authorityFile) {
        authorityKey = EVP_EC_gen("P-256");
        authority = testsupport::makeCertificate(authorityKey, "Test Authority", nullptr, authorityKey, "", true);
        std::string names;
        for (const Echo& echo : Echo::table()) names += (names.empty() ? "DNS:" : ",DNS:") + echo.host;
        context = testsupport::makeServerContext(Echo::table().front().host, names, authority, authorityKey);
        FILE* out = std::fopen(authorityFile.c_str(), "w");
        if (!out) return false;
        PEM_write_X509(out, authority);
        std::fclose(out);
        stopEvent = eventfd(0, EFD_CLOEXEC);
        auto listening = std::make_shared<std::promise<bool>>();
        auto answer = listening->get_future();
        thread = std::thread([this, serversNamespace, listening] { serve(serversNamespace, *listening); });
        return answer.get();
    }

    ~EchoServices() {
        {
            // A connection the filter closed may never see its end: stop reading it.
            std::lock_guard guard(lock);
            stopping = true;
            for (int connection : connections) shutdown(connection, SHUT_RDWR);
        }
        if (thread.joinable()) {
            uint64_t one = 1;
            (void)!write(stopEvent, &one, sizeof one);
            thread.join();
            close(stopEvent);
        }
        SSL_CTX_free(context);
        X509_free(authority);
        EVP_PKEY_free(authorityKey);
    }

    size_t answered() const { return answers; }

private:
    // Only this thread enters the servers' namespace.
    void serve(const std::string& serversNamespace, std::promise<bool>& listening) {
        // A client gone while the answer goes out must not end the test with SIGPIPE.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        const int target = open(serversNamespace.c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
        const int secure = entered ? listener(address, 443) : -1;
        const int web = entered ? listener(listedServer, webPort) : -1;
        listening.set_value(secure >= 0 && web >= 0);
        std::thread webServer;
        if (web >= 0) webServer = std::thread([this, web] {
            testsupport::acceptUntilStopped(web, stopEvent, [this](int connection) {
                if (opened(connection)) echoHead(connection);
                closed(connection);
            });
        });
        if (secure >= 0) testsupport::acceptUntilStopped(secure, stopEvent, [this](int connection) {
            if (opened(connection)) answer(connection);
            closed(connection);
        });
        if (webServer.joinable()) webServer.join();
        for (int each : {secure, web})
            if (each >= 0) close(each);
    }

    static int listener(const char* on, uint16_t port) {
        const int made = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
        inet_pton(AF_INET, on, &local.sin_addr);
        if (made >= 0 && bind(made, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && listen(made, 8) == 0)
            return made;
        if (made >= 0) close(made);
        return -1;
    }

    // False once the server stops.
    bool opened(int connection) {
        std::lock_guard guard(lock);
        if (stopping) return false;
        connections.insert(connection);
        const timeval limit{waitLimitMilliseconds / 1000, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    }

    void closed(int connection) {
        std::lock_guard guard(lock);
        connections.erase(connection);
        close(connection);
    }

    static void echoHead(int connection) {
        std::string head;
        char chunk[4096];
        ssize_t count = 0;
        while (head.find("\r\n\r\n") == std::string::npos && (count = read(connection, chunk, sizeof chunk)) > 0)
            head.append(chunk, size_t(count));
        (void)!write(connection, head.data(), head.size());
    }

    void answer(int connection) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char chunk[4096];
            int count = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (count = SSL_read(ssl, chunk, sizeof chunk)) > 0)
                request.append(chunk, size_t(count));
            const std::string reply = testsupport::httpAnswer(200, "Content-Type: text/plain\r\n",
                                                              std::string(echoedAddress) + "\n");
            if (SSL_write(ssl, reply.data(), int(reply.size())) > 0) ++answers;
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }

    EVP_PKEY* authorityKey = nullptr;
    X509* authority = nullptr;
    SSL_CTX* context = nullptr;
    int stopEvent = -1;
    std::thread thread;
    std::atomic<size_t> answers{0};
    std::mutex lock;
    bool stopping = false;
    std::set<int> connections;
};

class DaemonServicesTest : public DaemonProcessTest {
protected:
    // The running test's full name, for the namespace's child.
    static std::string thisTest() {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        return std::string(test->test_suite_name()) + "." + test->name();
    }

    // The physical network through the servers' namespace as its router,
    // the secure connection's tunnel as the default route, and the daemon
    // started in them, enforcing a white list of the listed network with
    // split routes and traffic statistics on, once that network's route is in.
    void startInNetworks() {
        ASSERT_TRUE(servers.start());
        ASSERT_TRUE(netnstest::run("ip addr add 198.51.100.1/24 dev fwd0 && ip link set fwd0 up && ip link set lo up && "
                                   "ip route add default via 198.51.100.2 dev fwd0 metric 100"));
        // The secure connection's program holds its tun device: a program of its own, so that the
        // test's connections are not those of a possible secure connection's program, whose traffic
        // the filter does not follow until the user judged it.
        auto started = TestProcess::start(TestProcess::program(), {"--tun", "fwtun0"});
        ASSERT_TRUE(started && started->ready()) << (started ? started->lastLine() : "not started");
        tunnel.emplace(std::move(*started));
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
        ASSERT_TRUE(routes.waitFor(listedRoute)) << log();
    }

    // Until `done` holds; false when the guard ran out first.
    static bool until(const std::function<bool()>& done) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMilliseconds);
        while (std::chrono::steady_clock::now() < guard) {
            if (done()) return true;
        }
        return false;
    }

    // Asks `call` until `answered` holds for its answer; false when the
    // guard ran out first.
    bool askUntil(const std::string& call, const std::function<bool(const nlohmann::json&)>& answered) {
        return until([&] {
            const auto answer = nlohmann::json::parse(control(call), nullptr, false);
            return !answer.is_discarded() && answered(answer);
        });
    }

    ServerNamespace servers;
    std::optional<TestProcess> tunnel;
};

TEST_F(DaemonServicesTest, ListedNetworksArePastTheTunnelAndTheirTrafficIsCounted) {
    if (geteuid() != 0) GTEST_SKIP() << "routes, tunnels and the filter's rules need root";
    if (!netnstest::inChild()) return netnstest::runInChild(thisTest());
    netnstest::enterNewNamespace();
    ASSERT_NO_FATAL_FAILURE(startInNetworks());

    EXPECT_EQ(reachAsNobody(listedServer), Reach::echoed);  // past the tunnel, through the router
    EXPECT_TRUE(askUntil("traffic 1", [](const nlohmann::json& days) {
        return days.is_array() && std::any_of(days.begin(), days.end(), [](const nlohmann::json& day) {
                   return day.is_object() && day.value("direct", int64_t(0)) > 0;
               });
    })) << control("traffic 1") << log();

    EXPECT_EQ(endWith(SIGTERM), 0) << log();
    EXPECT_EQ(commandOutput("ip -o route show proto 245"), "");
}

// Files of this process and its daemon only: a private mount namespace in
// which each first path shows its second. Called before any thread starts:
// threads share what a new mount namespace needs unshared.
bool replaceInOwnMounts(const std::vector<std::pair<fs::path, fs::path>>& replacements) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return std::all_of(replacements.begin(), replacements.end(), [](const auto& replacement) {
        return mount(replacement.second.c_str(), replacement.first.c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
}

TEST_F(DaemonServicesTest, TheSiteWatchAnswersWithItsMeasurementThroughTheStatus) {
    if (geteuid() != 0) GTEST_SKIP() << "routes, tunnels, the filter's rules and mounts need root";
    if (!netnstest::inChild()) return netnstest::runInChild(thisTest());
    netnstest::enterNewNamespace();
    // The echo services' names lead to the router and nothing else resolves; only the test's
    // authority is trusted.
    std::ofstream hosts(scratch / "hosts");
    for (const Echo& echo : Echo::table()) hosts << EchoServices::address << " " << echo.host << "\n";
    hosts.close();
    std::ofstream(scratch / "resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(scratch / "authority.pem").close();
    ASSERT_TRUE(replaceInOwnMounts({{"/etc/hosts", scratch / "hosts"},
                                    {"/etc/resolv.conf", scratch / "resolv.conf"},
                                    {"/etc/ssl/certs/ca-certificates.crt", scratch / "authority.pem"}}))
        << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(startInNetworks());
    EchoServices echoes;
    ASSERT_TRUE(echoes.start(servers.namespacePath(), scratch / "authority.pem"));

    ASSERT_EQ(control(R"(siteWatch '{"sites": [{"host": "watched.test", "only": true, "countries": ["DE"],)"
                      R"( "related": []}]}')"),
              "true");
    // A flow that names the site asks for its exit; the watch measures the device's own exit past
    // the tunnel, through the physical network. Only a web port's flow is read for its name.
    const std::string request = "GET / HTTP/1.1\r\nHost: watched.test\r\n\r\n";
    nlohmann::json site;
    EXPECT_TRUE(until([&] {
        reachAsNobody(listedServer, request, EchoServices::webPort);
        const auto status = nlohmann::json::parse(control("status"), nullptr, false);
        const auto sites = status.is_discarded() ? nlohmann::json() : status.value("siteWatch", nlohmann::json::object());
        if (!sites.contains("sites") || sites["sites"].empty()) return false;
        site = sites["sites"][0];
        return site.value("directIP", "") == EchoServices::echoedAddress;
    })) << site.dump() << log();
    EXPECT_EQ(site.value("host", ""), "watched.test");
    EXPECT_GE(echoes.answered(), 1u);

    EXPECT_EQ(endWith(SIGTERM), 0) << log();
}

}  // namespace
}  // namespace fenwarden::testing
