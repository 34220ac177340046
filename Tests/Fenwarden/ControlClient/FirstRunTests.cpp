// What a new user meets first: the built daemon started as `scripts/run`
// starts it (both programs placed where only root can change them, the
// daemon's folders named by the environment, the filter enabled, then the
// daemon itself) and the application's control client, run as a member of
// the control group, find each other over the real socket, and a black list
// the member chooses is the one the daemon enforces; the copy the member
// built in a folder of their own, and an account outside the group, are
// refused; a second daemon on the same runtime folder stops at once; a clean
// stop leaves no socket file behind.
//
// Everything another account runs lies in the test's scratch folder, which
// that account can reach, whatever the checkout's folders allow (a private
// home).
//
// The daemon runs in network and mount namespaces of its own: its rules stay
// there, and the control group exists there whatever this machine's groups.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Platform/Identity/CodeIdentity.h"
#include "Support/NotifySocket.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

constexpr int waitLimitMilliseconds = 20000;  // a guard against a process that never answers, not a timing
constexpr int refusedNamespaces = 77;
constexpr uid_t member = 64101;
constexpr uid_t outsider = 64102;
constexpr gid_t spareGroup = 64100;
constexpr const char* socketName = "FENWARDEN.tech.tavrin.fenwarden.filter.sock";

// An environment block that outlives the strings it was made from, built
// before a fork: only async-signal-safe calls may follow one in a threaded
// process.
class Environment {
public:
    explicit Environment(std::vector<std::string> entries) : entries(std::move(entries)) {
        for (auto& entry : this->entries) pointers.push_back(entry.data());
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }

private:
    std::vector<std::string> entries;
    std::vector<char*> pointers;
};

std::string readAll(const fs::path& file) {
    std::ifstream stream(file);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

// The control group's number: this machine's when it has the group, else one
// the daemon's namespace gets.
gid_t controlGroup() {
    const group* found = getgrnam("fenwarden");
    return found ? found->gr_gid : spareGroup;
}

// The machine's groups with the control group as `gid`.
std::string groupsWith(gid_t gid) {
    std::istringstream lines(readAll("/etc/group"));
    std::string text;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("fenwarden:")) text += line + "\n";
    }
    return text + "fenwarden:x:" + std::to_string(gid) + ":\n";
}

// The client with its manifest in `folder`, as the application's component
// puts the application and its manifest in bin/.
bool placeClient(const fs::path& folder) {
    const fs::path built = FENWARDEN_FIRST_RUN_CLIENT;
    std::error_code error;
    fs::create_directories(folder, error);
    fs::copy_file(built, folder / built.filename(), fs::copy_options::overwrite_existing, error);
    if (!error) fs::copy_file(built.parent_path() / "Info.json", folder / "Info.json", error);
    return !error;
}

class FirstRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the daemon needs root";
        fs::permissions(scratch.path(), fs::perms(0755));
        for (const char* name : {"state", "run", "config"}) fs::create_directories(scratch.path() / name);
        fs::permissions(scratch.path() / "state", fs::perms(0700));
        std::ofstream(scratch.path() / "group") << groupsWith(gid);
        ASSERT_TRUE(notifications.bound());
        ASSERT_TRUE(placePrograms());
        const auto client = platform::CodeIdentity::ofFile(placedClient());
        if (!client || !client->team)
            GTEST_SKIP() << "the temporary folder " << scratch.path().parent_path()
                         << " is not root's alone: nothing placed in it is admitted";
    }

    // Both programs as scripts/run places them: the daemon's component, and
    // the client beside the application's manifest in bin/.
    bool placePrograms() const {
        const std::string command = "DESTDIR='" + placed().string() + "' '" FENWARDEN_CMAKE_COMMAND "' --install '" +
                                    FENWARDEN_BUILD_FOLDER "' --prefix / --component daemon >/dev/null";
        return std::system(command.c_str()) == 0 && placeClient(placed() / "bin");
    }
    fs::path placed() const { return scratch.path() / "placed"; }
    fs::path placedClient() const { return placed() / "bin" / fs::path(FENWARDEN_FIRST_RUN_CLIENT).filename(); }

    // The copy a member built in a folder of their own, a private home.
    fs::path ownCopy() {
        const fs::path home = scratch.path() / "home";
        EXPECT_TRUE(placeClient(home / "bin"));
        for (const auto& entry : fs::recursive_directory_iterator(home))
            EXPECT_EQ(lchown(entry.path().c_str(), member, member), 0);
        EXPECT_EQ(chown(home.c_str(), member, member), 0);
        fs::permissions(home, fs::perms(0700));
        return home / "bin" / fs::path(FENWARDEN_FIRST_RUN_CLIENT).filename();
    }

    void TearDown() override {
        for (pid_t daemon : daemons) {
            kill(daemon, SIGKILL);
            waitpid(daemon, nullptr, 0);
        }
    }

    // As scripts/run starts it, in namespaces of its own where the control
    // group exists; its standard error goes to `log`. The notify socket only
    // tells the test when it is ready.
    pid_t startDaemon(const fs::path& log) {
        const std::string daemon = (placed() / "libexec/fenwarden/fenwarden-filter").string();
        const std::string groups = (scratch.path() / "group").string();
        const std::string logPath = log.string();
        Environment environment({
            "FENWARDEN_STATE_DIR=" + (scratch.path() / "state").string(),
            "FENWARDEN_RUNTIME_DIR=" + runtimeFolder().string(),
            "FENWARDEN_CONFIG_DIR=" + (scratch.path() / "config").string(),
            "NOTIFY_SOCKET=" + notifications.path().string(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        });
        std::string shell = "/bin/sh", option = "-c", script = "\"$0\" --configure filter-enable && exec \"$0\"";
        char* argv[] = {shell.data(), option.data(), script.data(), const_cast<char*>(daemon.c_str()), nullptr};
        const pid_t pid = fork();
        if (pid != 0) {
            if (pid > 0) daemons.push_back(pid);
            return pid;
        }
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(groups.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
            _exit(refusedNamespaces);
        const int output = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (output < 0 || dup2(output, STDERR_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0) _exit(125);
        execve(argv[0], argv, environment.get());
        _exit(127);
    }

    // The exit status of a daemon that ends by itself or after `signal`.
    static int endOf(pid_t pid, std::optional<int> signal = std::nullopt) {
        if (signal) kill(pid, *signal);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void forget(pid_t pid) { std::erase(daemons, pid); }

    struct ClientRun {
        int status = -1;
        std::string output;
    };

    // The application's control client at `client` as `uid`, a member of
    // `groups` only.
    ClientRun runClientAs(uid_t uid, std::vector<gid_t> groups, const fs::path& client,
                          std::vector<std::string> arguments = {}) {
        Environment environment({
            "FENWARDEN_RUNTIME_DIR=" + runtimeFolder().string(),
            "HOME=/nonexistent",
            "PATH=/usr/bin:/bin",
        });
        arguments.insert(arguments.begin(), client.string());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return {};
        const pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
            if (dup2(ends[1], STDOUT_FILENO) < 0) _exit(125);
            execve(argv[0], argv.data(), environment.get());
            _exit(127);
        }
        close(ends[1]);
        ClientRun run;
        pollfd readable{ends[0], POLLIN, 0};
        char buffer[256];
        bool ended = false;
        while (!ended && poll(&readable, 1, waitLimitMilliseconds) > 0) {
            const ssize_t got = read(ends[0], buffer, sizeof buffer);
            if (got > 0) run.output.append(buffer, size_t(got));
            ended = got <= 0;
        }
        close(ends[0]);
        if (pid < 0) return run;
        if (!ended) kill(pid, SIGKILL);
        run.status = endOf(pid);
        return run;
    }

    fs::path runtimeFolder() const { return scratch.path() / "run"; }

    // A daemon that became ready, or none when the machine refuses its
    // namespaces (the test then skips) or it failed (the test then fails).
    std::optional<pid_t> startReadyDaemon(const fs::path& log) {
        const pid_t daemon = startDaemon(log);
        if (daemon <= 0) {
            ADD_FAILURE() << "the daemon cannot be started";
            return std::nullopt;
        }
        if (notifications.becameReady(waitLimitMilliseconds)) return daemon;
        const int status = endOf(daemon, SIGKILL);
        forget(daemon);
        if (status == refusedNamespaces) {
            skipped = true;
            return std::nullopt;
        }
        ADD_FAILURE() << "the daemon never became ready:\n" << readAll(log);
        return std::nullopt;
    }

    testsupport::TemporaryFolder scratch{"fenwarden-first-run"};
    gid_t gid = controlGroup();
    testsupport::NotifySocket notifications{scratch.path() / "notify"};
    std::vector<pid_t> daemons;
    bool skipped = false;
};

TEST_F(FirstRunTest, TheApplicationReachesTheDaemonItsGroupMayControl) {
    const fs::path log = scratch.path() / "daemon.log";
    const auto started = startReadyDaemon(log);
    if (skipped) GTEST_SKIP() << "this machine refuses network or mount namespaces";
    ASSERT_TRUE(started);
    const pid_t daemon = *started;
    EXPECT_NE(readAll(log).find("no list chosen yet: every connection passes until setup chooses a white or black "
                                "list"),
              std::string::npos)
        << readAll(log);
    const fs::path socket = runtimeFolder() / socketName;
    struct stat socketStatus {};
    ASSERT_EQ(stat(socket.c_str(), &socketStatus), 0);
    EXPECT_EQ(socketStatus.st_gid, gid);
    EXPECT_EQ(socketStatus.st_mode & 0777, 0660u);

    const auto inGroup = runClientAs(member, {gid}, placedClient());
    EXPECT_EQ(inGroup.status, 0) << inGroup.output << readAll(log);
    EXPECT_EQ(inGroup.output, "status: mode enforce, filtering true, 0 list entries\n") << readAll(log);

    // A copy that its user may change trusts no daemon beside it, and the
    // daemon admits no such copy.
    const auto ownBuild = runClientAs(member, {gid}, ownCopy());
    EXPECT_EQ(ownBuild.status, 3) << ownBuild.output << readAll(log);
    EXPECT_EQ(ownBuild.output, "refused\n");

    // The socket file's group turns it away before the daemon hears of it.
    const auto outside = runClientAs(outsider, {}, placedClient());
    EXPECT_EQ(outside.status, 3) << outside.output;
    EXPECT_EQ(outside.output, "refused\n");

    const fs::path secondLog = scratch.path() / "second.log";
    const pid_t second = startDaemon(secondLog);
    ASSERT_GT(second, 0);
    EXPECT_EQ(endOf(second), 1) << readAll(secondLog);
    forget(second);
    EXPECT_NE(readAll(secondLog).find("another daemon runs with the runtime folder"), std::string::npos)
        << readAll(secondLog);
    EXPECT_TRUE(fs::exists(socket)) << "the second daemon took the first one's socket";

    EXPECT_EQ(endOf(daemon, SIGTERM), 0) << readAll(log);
    forget(daemon);
    EXPECT_FALSE(fs::exists(socket));
}


// Setup's choice reaches the daemon: the list it enforces is the member's.
TEST_F(FirstRunTest, ABlackListTheMemberChoosesIsWhatTheDaemonEnforces) {
    const fs::path log = scratch.path() / "daemon.log";
    const auto daemon = startReadyDaemon(log);
    if (skipped) GTEST_SKIP() << "this machine refuses network or mount namespaces";
    ASSERT_TRUE(daemon);

    const auto chose = runClientAs(member, {gid}, placedClient(), {"--choose-black-list", "blocked.example"});
    EXPECT_EQ(chose.status, 0) << chose.output << readAll(log);
    EXPECT_EQ(chose.output, "status: mode enforce, filtering true, 1 list entries\n") << readAll(log);
    EXPECT_NE(readAll(log).find("black list, enforcing: listed sites go only through the secure connection"),
              std::string::npos)
        << readAll(log);
}

}  // namespace
}  // namespace fenwarden::testing
