// A program the user chose by its file on the "Always Blocked" page is cut off
// by the built daemon: the name the application stores for the file is the
// one the daemon matches the running program by. The daemon filters a
// network namespace of the test's own; the chosen program connects to an
// echo server as nobody, and another program beside it still gets through.
// Both list modes: a white list that holds the echo server, and a black list
// with nothing on it, where the denied program is all there is to block. A
// program's first connection is matched to it by a search of the processes,
// which a busy machine can slow past the socket owners' lookup limit: while
// a program is always blocked, the daemon keeps what the search found.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BuildPaths.h"
#include "Fenwarden/Settings/ChosenPrograms.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "Support/CommandOutput.h"
#include "Support/EchoServers.h"
#include "Support/NetworkNamespace.h"
#include "Support/NotifySocket.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

// A system program: the daemon names it by its file name, not its path.
constexpr const char* systemCurl = "/usr/bin/curl";

std::string readAll(const fs::path& file) {
    std::ifstream stream(file);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

class DeniedProgramsDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the filter's rules need root";
        for (const char* tool : {"/usr/bin/setpriv", systemCurl}) {
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        }
        // nobody runs the copy from here.
        fs::permissions(scratch.path(), fs::perms(0755));
        for (const char* name : {"state", "run", "etc"}) fs::create_directories(scratch.path() / name);
        fs::permissions(scratch.path() / "state", fs::perms(0700));
        fs::copy_file(systemCurl, copiedCurl());
    }

    void TearDown() override {
        if (daemon <= 0) return;
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
    }

    fs::path copiedCurl() const { return scratch.path() / "curl"; }

    // The list the daemon runs with, beside the denied program.
    struct Lists {
        std::string label;
        Policy::ListMode mode;
        std::string listText;  // the white list's
    };

    // The daemon as `scripts/run` starts it, with the application's
    // configuration in its state folder: `lists`, and `denied` always
    // blocked.
    bool startDaemon(const Lists& lists, const std::string& denied) {
        FilterConfig config;
        config.listMode = lists.mode;
        config.listText = lists.listText;
        config.deniedApps = {denied};
        nlohmann::ordered_json document = config;
        std::ofstream(scratch.path() / "state" / "config.json") << document.dump();

        std::vector<std::string> environment{
            "FENWARDEN_STATE_DIR=" + (scratch.path() / "state").string(),
            "FENWARDEN_RUNTIME_DIR=" + (scratch.path() / "run").string(),
            "FENWARDEN_CONFIG_DIR=" + (scratch.path() / "etc").string(),
            "NOTIFY_SOCKET=" + notifications.path().string(),
            // Out of the machine's system bus: the test's links are none of its resolver's business.
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (scratch.path() / "no-bus").string(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        };
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string shell = "/bin/sh", option = "-c", script = "\"$0\" --configure filter-enable && exec \"$0\"";
        std::string program = FENWARDEN_FILTER_EXECUTABLE;
        char* argv[] = {shell.data(), option.data(), script.data(), program.data(), nullptr};
        const std::string logPath = log().string();
        daemon = fork();
        if (daemon < 0) return false;
        if (daemon == 0) {
            const int output = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (output < 0 || dup2(output, STDERR_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0) _exit(125);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        return notifications.becameReady(testsupport::waitLimitMilliseconds);
    }

    void stopDaemon() {
        kill(daemon, SIGTERM);
        waitpid(daemon, nullptr, 0);
        daemon = 0;
    }

    // Whether `curl`, run as nobody, connected to the allowed echo server.
    static bool connects(const fs::path& curl) {
        const std::string command = "setpriv --reuid=nobody --regid=nogroup --clear-groups '" + curl.string() +
                                    "' --silent --output /dev/null --max-time 20 --write-out '%{num_connects}' "
                                    "http://" + std::string(testsupport::allowedServer) + ":" +
                                    std::to_string(testsupport::serverPort) + "/";
        return commandOutput(command) == "1";
    }

    fs::path log() const { return scratch.path() / "daemon.log"; }

    testsupport::TemporaryFolder scratch{"fenwarden-denied-programs"};
    testsupport::NotifySocket notifications{scratch.path() / "notify"};
    pid_t daemon = 0;
};

TEST_F(DeniedProgramsDaemonTest, AProgramChosenByItsFileIsRefusedAndNoOtherOne) {
    if (!netnstest::inChild()) return netnstest::runInChild("DeniedProgramsDaemonTest.*");
    netnstest::enterNewNamespace();
    testsupport::ServerNamespace servers;
    ASSERT_TRUE(servers.start());
    ASSERT_TRUE(netnstest::run("ip addr add 198.51.100.1/24 dev fwd0 && ip addr add 203.0.113.1/24 dev fwd0 && "
                               "ip link set fwd0 up && ip link set lo up"));
    const auto places = ChosenPrograms::Places::standard();

    // Under either list only the program refuses the chosen one: the white
    // list holds the echo server, the black list holds nothing.
    const Lists listModes[] = {
        {"a white list", Policy::ListMode::allowlist, testsupport::allowedServer},
        {"an empty black list", Policy::ListMode::blocklist, ""},
    };
    struct Case {
        std::string label;
        fs::path chosen;
        fs::path other;
    } cases[] = {
        {"a system program", systemCurl, copiedCurl()},
        {"a program of the user's", copiedCurl(), systemCurl},
    };
    for (const auto& lists : listModes) {
        for (const auto& [program, chosen, other] : cases) {
            const std::string label = program + " with " + lists.label;
            const auto identity = ChosenPrograms::identity(chosen, places);
            ASSERT_TRUE(identity) << label;
            ASSERT_TRUE(startDaemon(lists, *identity)) << label << "\n" << readAll(log());
            EXPECT_FALSE(connects(chosen)) << label << " stored as " << *identity << "\n" << readAll(log());
            EXPECT_TRUE(connects(other)) << label << "\n" << readAll(log());
            stopDaemon();
        }
    }
}

}  // namespace
}  // namespace fenwarden::testing
