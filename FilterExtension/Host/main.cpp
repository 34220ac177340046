// fenwarden-filter: the privileged daemon that filters every new outbound
// connection and serves the application's control calls.
//
//     fenwarden-filter                        run the daemon
//     fenwarden-filter --configure <verb>     change a saved configuration and exit
//     fenwarden-filter --remove-rules         remove the filter's rules from the packet path and exit

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "FilterExtension/Host/ExtensionEntry.h"
#include "FilterExtension/Host/FlowHostFactory.h"
#include "FilterExtension/Host/SavedConfiguration.h"
#include "Platform/AppProxy/DNSProxyHost.h"
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/LogConsole.h"
#include "Platform/Logging/LogFormat.h"
#include "Platform/Processes/DescriptorLimit.h"
#include "Platform/Signals/SignalSource.h"
#include "Platform/Storage/FileLock.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace {

constexpr mode_t runtimeFolderMode = 0755;
constexpr mode_t lockFileMode = 0644;

// One daemon per runtime folder; says why not when another holds it.
std::optional<platform::FileDescriptor> lockRuntimeFolder() {
    const auto folder = platform::Paths::shared().runtimeFolder();
    const auto lockFile = folder / "fenwarden-filter.lock";
    if (!platform::makeFolder(folder, runtimeFolderMode)) {
        std::fprintf(stderr, "fenwarden-filter: the runtime folder \"%s\" cannot be made: %s\n", folder.c_str(),
                     std::strerror(errno));
        return std::nullopt;
    }
    auto lock = platform::lockFileExclusively(lockFile, lockFileMode);
    if (lock) return lock;
    if (errno == EWOULDBLOCK) {
        std::fprintf(stderr, "fenwarden-filter: another daemon runs with the runtime folder \"%s\"; stop it first\n",
                     folder.c_str());
    } else {
        std::fprintf(stderr, "fenwarden-filter: \"%s\" cannot be locked: %s\n", lockFile.c_str(), std::strerror(errno));
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (!arguments.empty() && arguments[0] == "--configure") {
        return fenwarden::runConfigureCommand({arguments.begin() + 1, arguments.end()},
                                              platform::Paths::shared().configurationFolder());
    }
    if (arguments == std::vector<std::string>{"--remove-rules"}) {
        if (geteuid() != 0) {
            std::fputs("fenwarden-filter: only root may remove the filter's rules\n", stderr);
            return 1;
        }
        // What a daemon that ended without its clean stop left behind; nothing there is no error.
        platform::NetfilterRules::removeAll();
        platform::InterceptingDNSProxyHost::removeLeftovers();
        return 0;
    }
    if (!arguments.empty()) {
        std::fputs("usage: fenwarden-filter [--remove-rules | --configure <verb>]\n", stderr);
        return 2;
    }
    // Kept open until the process ends: a second daemon on the same folder
    // would take over this one's control socket.
    static const auto runtimeLock = lockRuntimeFolder();
    if (!runtimeLock) return 1;
    // Root's own console shows what was blocked in full; the journal, which
    // others may be allowed to read, keeps private values masked.
    if (platform::systemLogSinkReachesTerminal()) platform::setProcessLogPrivacy(platform::LogPrivacy::shown);
    // Before any thread starts, so every thread inherits the mask and the
    // signals reach only the daemon's signal source.
    platform::SignalSource::block({SIGTERM, SIGINT});
    // The soft limit's low default only protects programs that use select(),
    // which the daemon does not: it takes all the service manager grants.
    platform::DescriptorLimit::raiseToHard();
    fenwarden::ExtensionEntry::start(fenwarden::FlowHostFactory::make());
    platform::DispatchQueue::runMain();
}
