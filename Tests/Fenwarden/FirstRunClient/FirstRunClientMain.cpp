// The application's control client as the first-run test starts it, under an
// account of the test's choosing: the application's FilterController asks the
// daemon for its status over the real control socket, checking the daemon as
// the application does, and the program says what came back.
//
//     fenwarden-first-run-client [--choose-black-list <entry>]
//
// With --choose-black-list it first sends the configuration of a black list
// holding the entry, as setup does once the user chose it. Prints
// "status: mode <mode>, filtering <true|false>, <n> list entries" and exits 0
// once a status arrives; prints "refused" and exits 3 when a call fails.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "Fenwarden/ControlClient/DNSProxyControl.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"
#include "Support/Fenwarden/FakeSavedConfigurations.h"
#include "Support/Fenwarden/FakeServiceManager.h"

namespace {

// Workers may still hold the controller: the process ends without tearing
// anything down.
[[noreturn]] void finish(const std::string& line, int status) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    _exit(status);
}

// The black list's entry, when the arguments choose one.
std::optional<std::string> chosenEntry(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--choose-black-list") return std::string(argv[2]);
    if (argc != 1) finish("usage: fenwarden-first-run-client [--choose-black-list <entry>]", 2);
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace fenwarden;
    static const auto entry = chosenEntry(argc, argv);
    static FakeServiceManager services;
    static FakeSavedConfigurations configurations;
    static const auto dnsProxy = DNSProxyControl::make(configurations, platform::Clock::system());
    static const auto controller = FilterController::make({
        .services = services,
        .configurations = configurations,
        .dnsProxy = *dnsProxy,
        .clock = platform::Clock::system(),
        .defaults = [] { return platform::DefaultsValue::Dictionary{}; },
        .configuration = entry ? std::function<FilterConfig()>([] {
            FilterConfig config;
            config.listMode = Policy::ListMode::blocklist;
            config.blockText = *entry;
            return config;
        })
                               : nullptr,
    });
    controller->onStatus = [](const FilterStatus& status) {
        finish("status: mode " + std::string(toString(status.mode)) + ", filtering " +
                   (status.filtering.value_or(false) ? "true" : "false") + ", " +
                   std::to_string(status.listEntries) + " list entries",
               0);
    };
    static const auto askStatus = [] {
        const auto remote = controller->proxy([] { finish("refused", 3); });
        remote->statusWithReply([](platform::Bytes data) { controller->decodeStatusReply(data); });
    };
    platform::DispatchQueue::main().async([] {
        if (entry) return controller->sendConfiguration(askStatus);
        askStatus();
    });
    platform::DispatchQueue::runMain();
}
