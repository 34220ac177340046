/*
 * Saves and removes a configuration file and checks that the switch watching its folder turns the
 * DNS proxy on and off to match. A fake host notes the calls as text under a lock, and the test
 * waits for a growing number of them after each change to the file. The switch is started, stopped
 * and questioned on the queue it was given.
 */
#include "FilterExtension/DNSProxy/DNSProxySwitch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "FilterExtension/Records/SavedConfiguration.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

using platform::NEProviderStopReason;

// Records what the switch asks of the system.
class FakeDNSProxyHost final : public platform::DNSProxyHost {
public:
    void enable(std::shared_ptr<platform::NEDNSProxyProvider>, platform::NEDNSProxyProvider::Completion started) override {
        note("enable");
        // Reports success at once, so the switch sees the proxy as started.
        started(std::nullopt);
    }
    void disable(NEProviderStopReason reason) override {
        note("disable " + std::string(platform::toString(reason)));
    }
    // The calls so far, once there are `count` of them (or a fault kept them away too long).
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock guard(lock);
        // On a time-out the shorter list is returned, and the caller's comparison fails instead of
        // the test hanging.
        changed.wait_for(guard, std::chrono::seconds(20), [&] { return calls.size() >= count; });
        return calls;
    }

private:
    void note(std::string call) {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

TEST(DNSProxyConfigurationTest, EnabledRunsDisabledAndRemovedStop) {
    testsupport::TemporaryFolder folder("dns-proxy-configuration");
    const auto file = folder.path() / SavedConfiguration::dnsProxyFile;
    auto write = [&](bool enabled, std::string provider = std::string(SavedConfiguration::providerIdentifier)) {
        ASSERT_TRUE((SavedConfiguration{provider, "Fenwarden", enabled}).write(file));
    };
    // Written before the start, so the switch has to read the file that is already there as well
    // as watch for changes.
    write(true);
    auto host = std::make_shared<FakeDNSProxyHost>();
    platform::DispatchQueue queue("dns proxy switch test");
    auto proxySwitch = DNSProxySwitch::make(host, [] { return nullptr; }, folder.path(), queue,
                                            platform::Logger("test", "dns"));
    queue.sync([&] { proxySwitch->start(); });
    EXPECT_EQ(host->waitFor(1), std::vector<std::string>{"enable"});

    write(false);
    EXPECT_EQ(host->waitFor(2).back(), "disable configurationDisabled");
    // Another provider's configuration must not enable ours. The two writes together add one call,
    // the third.
    write(true, "com.example.other");
    write(true);
    EXPECT_EQ(host->waitFor(3).back(), "enable");
    std::filesystem::remove(file);
    EXPECT_EQ(host->waitFor(4).back(), "disable configurationRemoved");
    queue.sync([&] { proxySwitch->stop(NEProviderStopReason::userInitiated); });
    // Four calls are already there, so this returns immediately; removal had disabled the proxy
    // and stop has nothing left to ask.
    EXPECT_EQ(host->waitFor(4).size(), 4u) << "stopped already";
    EXPECT_FALSE(queue.sync([&] { return proxySwitch->running(); }));
}

}  // namespace
}  // namespace fenwarden
