// The built daemon in a process of its own, as the service manager runs it.

#include <algorithm>
#include <chrono>
#include <future>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "FilterExtension/Host/IPCServer.h"
#include "FilterExtension/Host/SavedConfiguration.h"
#include "Platform/Control/XPCConnection.h"
#include "Platform/Storage/BundleInfo.h"
#include "HostTestSupport.h"
#include "Tests/Support/CommandOutput.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
constexpr int waitLimitMilliseconds = 20000;  // a guard against a daemon that never answers, not a timing
constexpr int namespaceRefused = 124;

class ExtensionEntryProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = makeScratch();
        ASSERT_FALSE(scratch.empty());
        // The daemon runs as nobody: it must reach its program and folders.
        fs::permissions(scratch, fs::perms(0755));
        program = scratch / "bin";
        fs::create_directories(program);
        fs::copy_file(FENWARDEN_FILTER_EXECUTABLE, program / "fenwarden-filter");
        fs::copy_file(fs::path(FENWARDEN_FILTER_EXECUTABLE).parent_path() / "Info.json", program / "Info.json");
        for (const char* name : {"state", "run", "etc"}) {
            fs::create_directories(scratch / name);
            if (geteuid() == 0) {
                ASSERT_EQ(chown((scratch / name).c_str(), nobody, nobody), 0);
            }
        }
        const auto manifest = platform::BundleInfo::read(program / "Info.json");
        ASSERT_TRUE(manifest && manifest->machServiceName);
        socket = scratch / "run" / (*manifest->machServiceName + ".sock");
    }

    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (pidfd >= 0) close(pidfd);
        if (output >= 0) close(output);
        fs::remove_all(scratch);
    }

    enum class Identity { nobodyWhenRoot, root };

    // Starts the copy, as nobody when the test runs as root unless asked
    // otherwise. Under root it runs in a network namespace of its own, so
    // whatever filter rules it writes never reach this machine's firewall.
    void launch(Identity identity = Identity::nobodyWhenRoot) {
        const std::string path = program / "fenwarden-filter";
        const std::vector<std::string> environment = {
            "FENWARDEN_STATE_DIR=" + (scratch / "state").string(),
            "FENWARDEN_RUNTIME_DIR=" + (scratch / "run").string(),
            "FENWARDEN_CONFIG_DIR=" + (scratch / "etc").string(),
            "PATH=/usr/bin:/bin",
        };
        std::vector<char*> envp;
        for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        const bool root = geteuid() == 0;
        const bool drop = root && identity == Identity::nobodyWhenRoot;
        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (dup2(pipeEnds[1], STDERR_FILENO) < 0) _exit(125);
            if (root && unshare(CLONE_NEWNET) != 0) _exit(namespaceRefused);
            if (drop && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(126);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(pipeEnds[1]);
        output = pipeEnds[0];
        pidfd = int(syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(pidfd, 0);
    }

    // Reads the daemon's log (its standard error) until `line` shows up or
    // the daemon closes it.
    bool logShows(std::string_view line) {
        while (logged.find(line) == std::string::npos) {
            pollfd watched{output, POLLIN, 0};
            if (poll(&watched, 1, waitLimitMilliseconds) <= 0) return false;
            char buffer[4096];
            const ssize_t got = read(output, buffer, sizeof buffer);
            if (got <= 0) return false;
            logged.append(buffer, size_t(got));
        }
        return true;
    }

    // Waits for the socket to appear in the runtime folder (inotify), or for
    // the daemon to end first.
    bool socketAppears() {
        const int events = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (events < 0) return false;
        inotify_add_watch(events, (scratch / "run").c_str(), IN_CREATE | IN_MOVED_TO);
        bool appeared = false;
        while (!(appeared = fs::exists(socket))) {
            pollfd watched[] = {{events, POLLIN, 0}, {pidfd, POLLIN, 0}};
            if (poll(watched, 2, waitLimitMilliseconds) <= 0 || watched[1].revents) break;
            char buffer[4096];
            while (read(events, buffer, sizeof buffer) > 0) {
            }
        }
        close(events);
        return appeared;
    }

    // Whether the daemon as `launch` starts it may give its files to `group`:
    // as nobody with no groups under root, else as this test's user, a member.
    static bool daemonMayGiveFilesTo(gid_t group) {
        if (geteuid() == 0) return false;
        std::vector<gid_t> groups(size_t(std::max(getgroups(0, nullptr), 0)));
        groups.resize(size_t(std::max(getgroups(int(groups.size()), groups.data()), 0)));
        return getegid() == group || std::find(groups.begin(), groups.end(), group) != groups.end();
    }

    // The daemon's exit status once it ended.
    std::optional<int> exitStatus() {
        pollfd watched{pidfd, POLLIN, 0};
        if (poll(&watched, 1, waitLimitMilliseconds) <= 0) return std::nullopt;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return std::nullopt;
        pid = 0;
        if (!WIFEXITED(status)) return -WTERMSIG(status);
        return WEXITSTATUS(status);
    }

    fs::path scratch;
    fs::path program;
    fs::path socket;
    pid_t pid = 0;
    int pidfd = -1;
    int output = -1;
    std::string logged;
};

TEST_F(ExtensionEntryProcessTest, ListensRefusesAStrangerAndEndsCleanlyOnTermination) {
    launch();
    ASSERT_TRUE(socketAppears());
    // Logged once the listener listens, its socket's mode set.
    ASSERT_TRUE(logShows("serving control calls")) << logged;
    struct stat info {};
    ASSERT_EQ(lstat(socket.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only root and the control group may connect. Root alone when the group
    // does not exist, or when the daemon may not give it the socket, which
    // it then says.
    const group* control = getgrnam("fenwarden");
    const bool groupGiven = control && daemonMayGiveFilesTo(control->gr_gid);
    EXPECT_EQ(info.st_mode & 0777, groupGiven ? 0660u : 0600u);
    if (control && !groupGiven) {
        EXPECT_TRUE(logShows("control socket not given to group fenwarden (errno 1): only root may use it")) << logged;
    }
    if (geteuid() == 0) {
        EXPECT_EQ(info.st_uid, nobody);
    }

    // This test program is not the application: the daemon closes the
    // connection before it reads a call.
    auto connection = platform::XPCConnection::toSocket(socket);
    connection->setRemoteObjectInterface(IPCServer::interface());
    connection->resume();
    auto outcome = std::make_shared<std::promise<std::optional<platform::XPCError>>>();
    connection->call(
        "statusWithReply:", {}, [outcome](platform::XPCValues) { outcome->set_value(std::nullopt); },
        [outcome](platform::XPCError error) { outcome->set_value(error); });
    auto future = outcome->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(waitLimitMilliseconds)), std::future_status::ready);
    EXPECT_TRUE(future.get().has_value());
    connection->invalidate();

    // Root, and a member of the group the socket was given to (a user who
    // ran scripts/run: the daemon runs as that user then), is admitted by its
    // user and then turned away as no application; another user is refused
    // by its user alone.
    const bool userAdmitted = geteuid() == 0 || groupGiven;
    const std::string refusal = userAdmitted ? "control client turned away"
                                             : "control client refused: uid " + std::to_string(geteuid()) +
                                                   " is neither root nor in group fenwarden";
    EXPECT_TRUE(logShows(refusal)) << logged;

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(ExtensionEntryProcessTest, FiltersThroughTheKernelOnceEnabledAndRemovesItsRulesOnTermination) {
    if (geteuid() != 0) GTEST_SKIP() << "the filter's rules need root";
    const SavedConfiguration enabled{std::string(SavedConfiguration::providerIdentifier),
                                     std::string(SavedConfiguration::productName), true};
    ASSERT_TRUE(enabled.write(scratch / "etc" / SavedConfiguration::filterFile));
    launch(Identity::root);
    // The rules are in force once the start has ended, not when it begins.
    if (!logShows("filter running")) {
        if (exitStatus() == namespaceRefused) GTEST_SKIP() << "network namespaces are not allowed here";
        FAIL() << logged;
    }
    // Held open (and inherited by the tools below), the namespace outlives the daemon.
    const int network = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
    ASSERT_GE(network, 0);
    const std::string rules = "nsenter --net=/proc/self/fd/" + std::to_string(network) +
                              " sh -c '/usr/sbin/iptables-nft-save; /usr/sbin/ip6tables-nft-save'";
    const std::string installed = commandOutput(rules);
    EXPECT_NE(installed.find("-A OUTPUT -j FENWARDEN-OUTPUT"), std::string::npos) << installed;
    EXPECT_NE(installed.find("-A FENWARDEN-RULES"), std::string::npos) << installed;

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(commandOutput(rules).find("FENWARDEN-"), std::string::npos);
    close(network);
}

}  // namespace
}  // namespace fenwarden::testing
