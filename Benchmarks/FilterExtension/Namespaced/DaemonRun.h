#pragma once

// The built daemon, run by the namespace benchmarks from a scratch folder.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "BuildPaths.h"

namespace fenwarden::benchmarks {

// The daemon's state, runtime and configuration folders in a scratch folder,
// its filter enabled (and its DNS proxy, when `dnsProxy`) and its saved
// filter configuration ("config.json") the JSON text given.
class DaemonScratch {
public:
    explicit DaemonScratch(const std::string& configJSON, bool dnsProxy = false);
    ~DaemonScratch();
    DaemonScratch(const DaemonScratch&) = delete;
    DaemonScratch& operator=(const DaemonScratch&) = delete;

    bool made = false;
    std::filesystem::path folder;
};

struct DaemonRun {
    pid_t pid = -1;
    double readyMilliseconds = 0;  // from exec to the service manager's READY=1
};

// Starts the daemon (the one built with the benchmarks unless another
// executable is given), in a network namespace of its own when
// `ownNamespace` (else in the caller's), its output in "daemon.log"; none
// when it did not become ready within a minute (it is then stopped).
std::optional<DaemonRun> startDaemon(const DaemonScratch& scratch, bool ownNamespace,
                                     const std::string& executable = FENWARDEN_FILTER_EXECUTABLE);
// SIGTERM, then waits for its end.
void stopDaemon(const DaemonRun& run);

// The benchmarks' million-domain hosts text as a JSON string's content.
std::string escapedBenchmarkHostsText();

}  // namespace fenwarden::benchmarks
