// The application's control client as the first-run test starts it, under an
// account of the test's choosing: the application's FilterController asks the
// daemon for its status over the real control socket, checking the daemon as
// the application does, and the program says what came back.
//
//     fenwarden-first-run-client
//
// Prints "status: mode <mode>, filtering <true|false>" and exits 0 once a
// status arrives; prints "refused" and exits 3 when the call fails.

#include <cstdio>

#include <unistd.h>

#include "Fenwarden/ControlClient/DNSProxyControl.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/PlatformUI/FakeSavedConfigurations.h"
#include "Fenwarden/PlatformUI/FakeServiceManager.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"

namespace {

// Workers may still hold the controller: the process ends without tearing
// anything down.
[[noreturn]] void finish(const std::string& line, int status) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    _exit(status);
}

}  // namespace

int main() {
    using namespace fenwarden;
    static FakeServiceManager services;
    static FakeSavedConfigurations configurations;
    static const auto dnsProxy = DNSProxyControl::make(configurations, platform::Clock::system());
    static const auto controller = FilterController::make({
        .services = services,
        .configurations = configurations,
        .dnsProxy = *dnsProxy,
        .clock = platform::Clock::system(),
        .defaults = [] { return platform::DefaultsValue::Dictionary{}; },
    });
    controller->onStatus = [](const FilterStatus& status) {
        finish("status: mode " + std::string(toString(status.mode)) + ", filtering " +
                   (status.filtering.value_or(false) ? "true" : "false"),
               0);
    };
    platform::DispatchQueue::main().async([] {
        const auto remote = controller->proxy([] { finish("refused", 3); });
        remote->statusWithReply([](platform::Bytes data) { controller->decodeStatusReply(data); });
    });
    platform::DispatchQueue::runMain();
}
