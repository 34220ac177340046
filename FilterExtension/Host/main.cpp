// fenwarden-filter: the privileged daemon that filters every new outbound
// connection and serves the application's control calls.
//
//     fenwarden-filter                        run the daemon
//     fenwarden-filter --configure <verb>     change a saved configuration and exit
//     fenwarden-filter --remove-rules         remove the filter's rules from the packet path and exit

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "FilterExtension/Host/ExtensionEntry.h"
#include "FilterExtension/Host/FlowHostFactory.h"
#include "FilterExtension/Host/SavedConfiguration.h"
#include "Platform/AppProxy/DNSProxyHost.h"
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Processes/DescriptorLimit.h"
#include "Platform/Signals/SignalSource.h"
#include "Platform/Storage/Paths.h"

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
    // Before any thread starts, so every thread inherits the mask and the
    // signals reach only the daemon's signal source.
    platform::SignalSource::block({SIGTERM, SIGINT});
    // The soft limit's low default only protects programs that use select(),
    // which the daemon does not: it takes all the service manager grants.
    platform::DescriptorLimit::raiseToHard();
    fenwarden::ExtensionEntry::start(fenwarden::FlowHostFactory::make());
    platform::DispatchQueue::runMain();
}
