/*
 * Runs a daemon executable against a scratch folder and measures the milliseconds until it reports
 * ready. `DaemonScratch` writes the configuration, and `startDaemon` points the daemon at it
 * through the environment, forks and waits for its notification. The caller ends a successful run
 * with `stopDaemon`, while the scratch still exists, since its destructor deletes the folder. One
 * scratch can serve several starts in turn.
 */
#include "Benchmarks/FilterExtension/Namespaced/DaemonRun.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "FilterExtension/Records/SavedConfiguration.h"
#include "Support/NotifySocket.h"

namespace fenwarden::benchmarks {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int readyPatienceMilliseconds = 60000;  // a guard against a daemon that never gets there

DaemonScratch::DaemonScratch(const std::string& configJSON, bool dnsProxy) {
    // `mkdtemp` writes the final name into this array. If it fails, `folder` stays empty and the
    // destructor removes nothing.
    char pattern[] = "/tmp/fenwarden-daemon-XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder = pattern;
    for (const char* name : {"state", "run", "etc"}) fs::create_directories(folder / name);
    const SavedConfiguration enabled{std::string(SavedConfiguration::providerIdentifier),
                                     std::string(SavedConfiguration::productName), true};
    std::ofstream config(folder / "state" / "config.json", std::ios::binary);
    config << configJSON;
    // Closing flushes the text, so the `good` check below also catches a write that fails only at
    // the end.
    config.close();
    made = enabled.write(folder / "etc" / SavedConfiguration::filterFile) && config.good() &&
           (!dnsProxy || enabled.write(folder / "etc" / SavedConfiguration::dnsProxyFile));
}

DaemonScratch::~DaemonScratch() {
    if (!folder.empty()) fs::remove_all(folder);
}

std::optional<DaemonRun> startDaemon(const DaemonScratch& scratch, bool ownNamespace, const std::string& executable) {
    fs::remove(scratch.folder / "notify");  // the last start's
    // Bound before the fork, so the daemon cannot report ready before there is a socket to receive
    // it.
    testsupport::NotifySocket notifications(scratch.folder / "notify");
    if (!notifications.bound()) return std::nullopt;
    // This is the daemon's whole environment; nothing is inherited. Nothing here creates "no-bus",
    // so that address leads to no system bus.
    const std::vector<std::string> environment = {
        "FENWARDEN_STATE_DIR=" + (scratch.folder / "state").string(),
        "FENWARDEN_RUNTIME_DIR=" + (scratch.folder / "run").string(),
        "FENWARDEN_CONFIG_DIR=" + (scratch.folder / "etc").string(),
        "NOTIFY_SOCKET=" + notifications.path().string(),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (scratch.folder / "no-bus").string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    // Holds pointers into `environment`, which must stay unchanged until the exec. Everything that
    // allocates is done before the fork, as the child may inherit a heap lock held by another
    // thread.
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string path = executable;
    char* argv[] = {path.data(), nullptr};
    const std::string logPath = (scratch.folder / "daemon.log").string();

    const auto begun = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // The copies made by `dup2` stay open across the exec, while `log` itself closes. `_exit`
        // leaves the parent's buffered output and exit handlers alone.
        if (log < 0 || dup2(log, STDERR_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0) _exit(125);
        // Done in the child, so the caller's own namespace does not change.
        if (ownNamespace && unshare(CLONE_NEWNET) != 0) _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    const DaemonRun run{pid, 0};
    if (!notifications.becameReady(readyPatienceMilliseconds)) {
        // A daemon that misses the deadline is stopped and reaped here, so the caller has nothing
        // to clean up.
        stopDaemon(run);
        return std::nullopt;
    }
    return DaemonRun{pid, std::chrono::duration<double, std::milli>(Clock::now() - begun).count()};
}

// Waits without a limit for the exit. Call it once per run: after the wait the system may give the
// pid to another process.
void stopDaemon(const DaemonRun& run) {
    kill(run.pid, SIGTERM);
    waitpid(run.pid, nullptr, 0);
}

std::string escapedBenchmarkHostsText() {
    // Line breaks are the only characters of a hosts text that JSON escapes.
    std::string escaped;
    for (const char each : benchmarkHostsText()) {
        // A line break becomes a backslash and an "n", so each line grows by one character.
        if (each == '\n') escaped += "\\n";
        else escaped += each;
    }
    return escaped;
}

}  // namespace fenwarden::benchmarks
