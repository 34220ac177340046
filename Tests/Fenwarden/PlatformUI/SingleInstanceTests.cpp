/*
 * Starts the built application twice in one temporary home and checks that the second process
 * exits with 0 while the first keeps running. The folder for the socket is watched before the
 * first start, so the socket cannot appear unnoticed, and the second start waits for it.
 * ApplicationRuns is declared after the temporary folder and so is destroyed before it, which ends
 * the processes while their home still exists.
 */
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "BuildPaths.h"
#include "Platform/Processes/SameProgram.h"
#include "Platform/Storage/FileDescriptor.h"
#include "Support/TemporaryFolder.h"

#ifndef FENWARDEN_APP_EXECUTABLE
#error "FENWARDEN_APP_EXECUTABLE names the built application"
#endif

namespace {

// The built application, started in a home and runtime folder of the test's
// own, offscreen and without a daemon.
class ApplicationRuns {
public:
    explicit ApplicationRuns(const testsupport::TemporaryFolder& home) {
        const auto base = home.path().string();
        // This is the whole environment of the child. Nothing is inherited from the test run, so a
        // display or session bus set there does not reach the application.
        environment = {"HOME=" + base,
                       "XDG_RUNTIME_DIR=" + base + "/run",
                       "XDG_CONFIG_HOME=" + base + "/config",
                       "XDG_DATA_HOME=" + base + "/data",
                       "XDG_CACHE_HOME=" + base + "/cache",
                       "FENWARDEN_RUNTIME_DIR=" + base + "/no-daemon",
                       "QT_QPA_PLATFORM=offscreen",
                       "LANG=C.UTF-8"};
    }

    pid_t start(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> words{FENWARDEN_APP_EXECUTABLE};
        words.insert(words.end(), arguments.begin(), arguments.end());
        // Both arrays point into the strings of `words` and `environment`, which therefore must
        // not change before the spawn returns. Each array ends with a null pointer, as posix_spawn
        // requires.
        std::vector<char*> argv, envp;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        // posix_spawn returns an error number and may leave the pid unspecified, so a failure is
        // turned back into -1 and is not recorded for the destructor.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid > 0) started.push_back(pid);
        return pid;
    }

    // Ends whatever still runs.
    ~ApplicationRuns() {
        for (const pid_t pid : started) {
            // The signal also succeeds on a child that has ended but was not waited for, so such a
            // child is reaped here too.
            if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
    }

private:
    std::vector<std::string> environment;
    std::vector<pid_t> started;
};

// Blocks until `name` appears in the watched folder (the toolkit binds the
// socket elsewhere and moves it in) (at most 20 s, so a
// broken build fails instead of hanging).
bool awaitCreated(int watch, const std::string& name) {
    // The events are read in place as structures, hence the alignment. The buffer also has to hold
    // at least one event with the longest file name, or read fails.
    alignas(inotify_event) char buffer[4096];
    while (true) {
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1) return false;
        const ssize_t got = ::read(watch, buffer, sizeof buffer);
        if (got <= 0) return false;
        // One read can return several events of different lengths. For "instance.sock" the name
        // and its null take 14 bytes, padded to 16, so the next event starts 16 + 16 = 32 bytes
        // further on.
        for (ssize_t offset = 0; offset < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // An event about the folder itself has a length of 0 and carries no name, so the
            // length is checked before the name is read.
            if (event->len && name == event->name) return true;
            offset += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
}

// Waits for the process to end, trying again when a signal interrupts the wait. A process killed
// by a signal has no exit code and gives -1, which differs from every real code (0 to 255).
int exitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ASecondStartHandsOverItsFileAndEndsWhileTheFirstRuns) {
    testsupport::TemporaryFolder home("single-instance");
    const auto channelFolder = home.path() / "run" / "fenwarden";
    // The application's folders are made in advance, the parent first, because inotify can only
    // watch a folder that exists.
    ASSERT_EQ(::mkdir((home.path() / "run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(channelFolder.c_str(), 0700), 0);
    const platform::FileDescriptor watch(::inotify_init1(IN_CLOEXEC));
    ASSERT_GE(::inotify_add_watch(watch.get(), channelFolder.c_str(), IN_CREATE | IN_MOVED_TO), 0);

    ApplicationRuns runs(home);
    const pid_t first = runs.start();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(awaitCreated(watch.get(), "instance.sock")) << "the first instance listens";

    const pid_t second = runs.start({(home.path() / "backup.fenwarden").string()});
    ASSERT_GT(second, 0);
    EXPECT_EQ(exitStatus(second), 0);
    // Looked up only after the second process has ended, so a handover that also stopped the first
    // one would show here.
    EXPECT_TRUE(platform::processRuns(first));
}

}  // namespace
