#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "ControlClientFixture.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/Support/FakeFilterDaemon.h"
#include "Platform/Storage/UserDefaults.h"
#include "Support/Fenwarden/FakeWindowWatch.h"
#include "Support/Platform/FakePathSource.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {

// A controller whose connections reach a fake daemon over a real socket.
class ConnectedWorld {
public:
    ConnectedWorld() {
        dnsProxy = DNSProxyControl::make(configurations, time.clock());
        controller = FilterController::make({
            .services = services,
            .configurations = configurations,
            .dnsProxy = *dnsProxy,
            .clock = time.clock(),
            .defaults = [this] { return defaults; },
            .connect = [this] { return daemon.connection(daemonIdentity); },
            .configuration = [] { return FilterConfig{}; },
            .siteWatch = [this] { return siteWatchSource ? siteWatchSource() : siteWatch; },
            .windows = &windows,
            .userDefaults = &userDefaults,
            .paths = &paths,
        });
        controller->onChange = [this] { ++changes; };
    }
    // What the controller left on the main queue runs while the fakes it
    // reaches are still alive, not in the time scope's last settle.
    ~ConnectedWorld() {
        controller.reset();
        dnsProxy.reset();
        time.settle();
    }

    // Runs main work until the fake daemon has had `count` calls in all and
    // the work they set off on the main queue is done.
    bool callsArrive(size_t count) {
        return time.settleUntil([&] { return daemon.calls().size() >= count; });
    }

    bool onMainThread() const { return std::this_thread::get_id() == testThread; }

    testsupport::AppTestTime time;
    platform::LogCapture log;
    testsupport::TemporaryFolder scratch{"fenwarden-controller"};
    platform::UserDefaults userDefaults{scratch.path() / "defaults.json"};
    FakeServiceManager services;
    FakeSavedConfigurations configurations;
    testsupport::FakeFilterDaemon daemon;
    std::optional<platform::CodeIdentity> daemonIdentity = testsupport::FakeFilterDaemon::installed();
    platform::DefaultsValue::Dictionary defaults;
    std::optional<SiteWatchSettings> siteWatch;
    // Asked instead of `siteWatch` when set.
    std::function<std::optional<SiteWatchSettings>()> siteWatchSource;
    FakeWindowWatch windows;
    platform::FakePathSource paths;
    std::shared_ptr<DNSProxyControl> dnsProxy;
    std::shared_ptr<FilterController> controller;
    int changes = 0;
    const std::thread::id testThread = std::this_thread::get_id();
};

inline platform::Bytes bytesOf(std::string_view text) { return platform::Bytes(text.begin(), text.end()); }

}  // namespace fenwarden::testing
