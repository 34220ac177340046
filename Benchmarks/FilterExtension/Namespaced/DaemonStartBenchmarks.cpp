// The built daemon's start with a million-domain allow list in its saved
// configuration (a hosts file's lines, "0.0.0.0 name"), against the same
// start without a list, alternating in one run: the time from exec to the
// service manager's READY=1, and its resident memory then and at its peak.
// Each start runs in a network namespace of its own, with its folders in a
// scratch folder, and ends with SIGTERM.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "FilterExtension/Records/SavedConfiguration.h"
#include "Support/NotifySocket.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int readyPatienceMilliseconds = 60000;  // a guard against a daemon that never gets there

// The daemon's folders in a scratch folder, its filter enabled and its
// configuration holding the list text given.
class Scratch {
public:
    explicit Scratch(const std::string& listText) {
        char pattern[] = "/tmp/fenwarden-start-XXXXXX";
        if (!mkdtemp(pattern)) return;
        folder = pattern;
        for (const char* name : {"state", "run", "etc"}) fs::create_directories(folder / name);
        const fenwarden::SavedConfiguration enabled{std::string(fenwarden::SavedConfiguration::providerIdentifier),
                                                    std::string(fenwarden::SavedConfiguration::productName), true};
        std::ofstream config(folder / "state" / "config.json", std::ios::binary);
        config << R"({"mode":"enforce","listMode":"allowlist","listText":")" << listText << R"("})";
        config.close();
        made = enabled.write(folder / "etc" / fenwarden::SavedConfiguration::filterFile) && config.good();
    }
    ~Scratch() {
        if (!folder.empty()) fs::remove_all(folder);
    }

    bool made = false;
    fs::path folder;
};

struct Start {
    double readyMilliseconds = 0;
    double residentMiB = 0;
    double peakMiB = 0;
};

// "VmRSS:    1234 kB" and the like, in MiB.
double statusMiB(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(key)) return std::strtod(line.c_str() + key.size(), nullptr) / 1024;
    }
    return 0;
}

std::optional<Start> startDaemon(const Scratch& scratch) {
    fs::remove(scratch.folder / "notify");  // the last start's
    testsupport::NotifySocket notifications(scratch.folder / "notify");
    if (!notifications.bound()) return std::nullopt;
    const std::vector<std::string> environment = {
        "FENWARDEN_STATE_DIR=" + (scratch.folder / "state").string(),
        "FENWARDEN_RUNTIME_DIR=" + (scratch.folder / "run").string(),
        "FENWARDEN_CONFIG_DIR=" + (scratch.folder / "etc").string(),
        "NOTIFY_SOCKET=" + notifications.path().string(),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (scratch.folder / "no-bus").string(),
        "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
    };
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string path = FENWARDEN_FILTER_EXECUTABLE;
    char* argv[] = {path.data(), nullptr};
    const std::string logPath = (scratch.folder / "daemon.log").string();

    const auto begun = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log < 0 || dup2(log, STDERR_FILENO) < 0 || dup2(log, STDOUT_FILENO) < 0) _exit(125);
        if (unshare(CLONE_NEWNET) != 0) _exit(126);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    std::optional<Start> start;
    if (notifications.becameReady(readyPatienceMilliseconds)) {
        start = Start{std::chrono::duration<double, std::milli>(Clock::now() - begun).count(),
                      statusMiB(pid, "VmRSS:"), statusMiB(pid, "VmHWM:")};
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return start;
}

void daemonStart(benchmark::State& state) {
    if (geteuid() != 0) return state.SkipWithError("needs root for the daemon's rules");
    const Scratch plain("");
    // Line breaks are the only characters of a hosts text that JSON escapes.
    std::string escaped;
    for (const char each : fenwarden::benchmarks::benchmarkHostsText()) {
        if (each == '\n') escaped += "\\n";
        else escaped += each;
    }
    const Scratch listed(escaped);
    if (!plain.made || !listed.made) return state.SkipWithError("no scratch folder");
    Start plainSum, listedSum;
    for (auto _ : state) {
        const auto withoutList = startDaemon(plain);
        const auto withList = startDaemon(listed);
        if (!withoutList || !withList) return state.SkipWithError("the daemon did not become ready");
        for (auto [sum, one] : {std::pair{&plainSum, *withoutList}, std::pair{&listedSum, *withList}}) {
            sum->readyMilliseconds += one.readyMilliseconds;
            sum->residentMiB += one.residentMiB;
            sum->peakMiB = std::max(sum->peakMiB, one.peakMiB);
        }
    }
    const double starts = double(state.iterations());
    state.counters["plain_ready_ms"] = plainSum.readyMilliseconds / starts;
    state.counters["list_ready_ms"] = listedSum.readyMilliseconds / starts;
    state.counters["ready_ratio"] = listedSum.readyMilliseconds / plainSum.readyMilliseconds;
    state.counters["plain_rss_mib"] = plainSum.residentMiB / starts;
    state.counters["list_rss_mib"] = listedSum.residentMiB / starts;
    state.counters["plain_peak_mib"] = plainSum.peakMiB;
    state.counters["list_peak_mib"] = listedSum.peakMiB;
}
BENCHMARK(daemonStart)->Name("DaemonStart/List1M")->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
