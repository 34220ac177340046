#pragma once

// The built daemon as a process of the test, servers in a namespace of their
// own, and connections made as another user.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "FilterExtension/Host/SavedConfiguration.h"
#include "HostTestSupport.h"
#include "Tests/Support/CommandOutput.h"
#include "Tests/Support/EchoServers.h"
#include "Tests/Support/NotifySocket.h"

namespace fenwarden::testing {

namespace fs = std::filesystem;

using testsupport::allowedServer;
using testsupport::blockedServer;
using testsupport::ServerNamespace;
using testsupport::serverPort;
using testsupport::waitLimitMilliseconds;
constexpr uid_t nobody = 65534;

inline std::string quotedPath(const fs::path& path) {
    return std::string(1, '\'').append(path.string()).append(1, '\'');
}

// What the daemon's unit limits: its capability bounding set and
// no_new_privs, applied here with setpriv, and its descriptor limit, which
// the daemon is given as the hard limit over the usual soft one of 1024.
struct UnitConfinement {
    std::string boundingSet = "-all";  // setpriv's form: "-all,+net_admin,…"
    rlim_t descriptors = 0;
};

inline UnitConfinement confinementOfUnit() {
    UnitConfinement confinement;
    std::ifstream unit(fs::path(FENWARDEN_SOURCE_DIR) / "Resources" / "systemd" / "fenwarden-filter.service.in");
    for (std::string line; std::getline(unit, line);) {
        if (line.starts_with("CapabilityBoundingSet=")) {
            std::istringstream names(line.substr(line.find('=') + 1));
            for (std::string name; names >> name;) {
                std::string capability = name.substr(std::string_view("CAP_").size());
                for (char& each : capability) each = char(std::tolower(static_cast<unsigned char>(each)));
                confinement.boundingSet += ",+" + capability;
            }
        } else if (line.starts_with("LimitNOFILE=")) {
            confinement.descriptors = std::stoul(line.substr(line.find('=') + 1));
        }
    }
    return confinement;
}

// The value of one line of /proc/<pid>/status or limits that starts with `key`.
inline std::string procLine(pid_t pid, const std::string& file, const std::string& key) {
    std::ifstream stream("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(stream, line);) {
        if (line.starts_with(key)) return line.substr(key.size());
    }
    return "";
}

enum class Reach { echoed, refused, failed };

// Connects from this namespace as nobody, in a process of its own, sends
// `message` and says whether the server echoed it, the connect was refused at
// once (never a timeout) or anything else happened.
inline Reach reachAsNobody(const char* address, std::string_view message = "hello", uint16_t port = serverPort) {
    sockaddr_in remote{.sin_family = AF_INET, .sin_port = htons(port), .sin_addr = {}, .sin_zero = {}};
    inet_pton(AF_INET, address, &remote.sin_addr);
    std::string echo(message.size(), '\0');  // made before the fork: the child of a threaded process allocates nothing
    const pid_t child = fork();
    if (child < 0) return Reach::failed;
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
        const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const timeval guard{waitLimitMilliseconds / 1000, 0};
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        if (connect(connection, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            const bool atOnce = errno == ECONNREFUSED || errno == EPERM || errno == ENETUNREACH;
            _exit(atOnce ? 1 : 2);
        }
        const bool echoed = write(connection, message.data(), message.size()) == ssize_t(message.size()) &&
                            recv(connection, echo.data(), echo.size(), MSG_WAITALL) == ssize_t(echo.size()) &&
                            echo == message;
        _exit(echoed ? 0 : 2);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return Reach::failed;
    switch (WEXITSTATUS(status)) {
        case 0: return Reach::echoed;
        case 1: return Reach::refused;
        default: return Reach::failed;
    }
}

// The built daemon started as `scripts/run` starts it: its state, runtime and
// configuration folders in a scratch folder, its filter configuration turned
// on, its log in "daemon.log", and a control client the daemon admits. It
// runs confined as its unit confines it, where no service manager does that.
class DaemonProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = makeScratch();
        ASSERT_FALSE(scratch.empty());
        for (const char* name : {"state", "run", "etc"}) fs::create_directories(scratch / name);
        const SavedConfiguration enabled{std::string(SavedConfiguration::providerIdentifier),
                                         std::string(SavedConfiguration::productName), true};
        ASSERT_TRUE(enabled.write(scratch / "etc" / SavedConfiguration::filterFile));
        notifications.emplace(scratch / "notify");
        ASSERT_TRUE(notifications->bound());
        installClient();
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        notifications.reset();
        fs::remove_all(scratch);
        if (!clientFolder.empty()) fs::remove_all(clientFolder);
    }

    // The control client in a folder only root may change, beside a manifest
    // with the application's identifier: it meets the daemon's requirement
    // for control clients, as the installed application does.
    void installClient() {
        clientFolder = makeScratch();
        ASSERT_FALSE(clientFolder.empty());
        client = clientFolder / "fenwarden-test-control-client";
        fs::copy_file(FENWARDEN_TEST_CONTROL_CLIENT, client);
        std::ofstream(clientFolder / "Info.json")
            << R"({"CFBundleIdentifier": "tech.tavrin.fenwarden", "CFBundleVersion": "1.0",)"
            << R"( "CFBundleShortVersionString": "1.0"})";
    }

    void launch() {
        const std::string path = FENWARDEN_FILTER_EXECUTABLE;
        const std::vector<std::string> environment = {
            "FENWARDEN_STATE_DIR=" + (scratch / "state").string(),
            "FENWARDEN_RUNTIME_DIR=" + (scratch / "run").string(),
            "FENWARDEN_CONFIG_DIR=" + (scratch / "etc").string(),
            "NOTIFY_SOCKET=" + notifications->path().string(),
            // Out of the machine's system bus: links of the test's namespaces are none of its resolver's business.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (scratch / "no-bus").string(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        };
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        std::string setpriv = "/usr/bin/setpriv";
        std::string noNewPrivileges = "--no-new-privs";
        std::string bounding = "--bounding-set=" + confinement.boundingSet;
        std::string end = "--";
        char* argv[] = {setpriv.data(), noNewPrivileges.data(), bounding.data(), end.data(),
                        const_cast<char*>(path.c_str()), nullptr};
        const rlimit descriptors{1024, descriptorLimit()};
        const std::string logPath = (scratch / "daemon.log").string();
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (log < 0 || dup2(log, STDERR_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0) _exit(125);
            if (setrlimit(RLIMIT_NOFILE, &descriptors) != 0) _exit(126);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
    }

    // The unit's, unless this machine holds the test to less.
    rlim_t descriptorLimit() const {
        rlimit machine{};
        getrlimit(RLIMIT_NOFILE, &machine);
        return std::min(confinement.descriptors, machine.rlim_max);
    }

    bool becameReady() { return notifications->becameReady(waitLimitMilliseconds); }

    int endWith(int signal) {
        kill(pid, signal);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    std::string control(const std::string& arguments) {
        const fs::path socketPath = scratch / "run" / "FENWARDEN.tech.tavrin.fenwarden.filter.sock";
        return commandOutput(quotedPath(client) + " " + quotedPath(socketPath) + " " + arguments);
    }

    std::string log() {
        std::ifstream stream(scratch / "daemon.log");
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }

    const UnitConfinement confinement = confinementOfUnit();
    fs::path scratch;
    fs::path clientFolder;
    fs::path client;
    std::optional<testsupport::NotifySocket> notifications;
    pid_t pid = 0;
};

}  // namespace fenwarden::testing
