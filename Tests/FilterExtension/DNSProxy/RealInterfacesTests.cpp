/*
 * Checks that RealInterfaces finds an interface by name in the latest paths of several monitors
 * together. The fixture feeds two monitors from separate fake sources, one of them limited to
 * Wi-Fi. A test sets a source's interfaces and calls settle before it looks, so that the change
 * has been delivered.
 */
#include "FilterExtension/DNSProxy/RealInterfaces.h"

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/Platform/FakePathSource.h"

namespace fenwarden {
namespace {

using platform::FakePathSource;
using platform::NWInterface;
using Type = NWInterface::InterfaceType;

class RealInterfacesTest : public ::testing::Test {
protected:
    // Declared first, so it is in place before the monitors are made and goes away after them.
    platform::ManualTimeScope time;
    FakePathSource any, wifi;
    std::unique_ptr<RealInterfaces> interfaces;

    void SetUp() override {
        std::vector<platform::NWPathMonitor> monitors;
        monitors.emplace_back(any, std::nullopt, std::vector<Type>{});
        monitors.emplace_back(wifi, Type::wifi, std::vector<Type>{});
        interfaces = std::make_unique<RealInterfaces>(std::move(monitors));
    }
    void settle() { time.settle(); }
};

TEST_F(RealInterfacesTest, FindsWhatAnyMonitorsLatestPathLists) {
    EXPECT_FALSE(interfaces->interface("eth0").has_value()) << "nothing before the first paths";
    const NWInterface eth0{"eth0", 2, Type::wiredEthernet};
    const NWInterface wlan0{"wlan0", 3, Type::wifi};
    const NWInterface tun0{"tun0", 4, Type::other};
    any.set({eth0, tun0});
    wifi.set({wlan0});
    settle();
    EXPECT_EQ(interfaces->interface("wlan0"), wlan0) << "listed by the Wi-Fi monitor alone";
    EXPECT_EQ(interfaces->interface("tun0"), tun0) << "tunnels too";
    // wlan0 moves from one monitor's list to the other's before a single settle, so the lookup
    // must not depend on which monitor named it first. tun0 is in neither list now and has to
    // vanish.
    any.set({eth0, wlan0});
    wifi.set({});
    settle();
    EXPECT_EQ(interfaces->interface("wlan0"), wlan0) << "still listed by another monitor";
    EXPECT_FALSE(interfaces->interface("tun0").has_value());
    any.set({});
    settle();
    EXPECT_FALSE(interfaces->interface("wlan0").has_value());
}

TEST_F(RealInterfacesTest, TheFirstOfTwoInterfacesOfOneNameWins) {
    const NWInterface first{"eth0", 2, Type::wiredEthernet};
    // The two differ in index and type, so the comparison shows which was taken: index 2, not 9.
    any.set({first, NWInterface{"eth0", 9, Type::other}});
    settle();
    EXPECT_EQ(interfaces->interface("eth0"), first);
}

}  // namespace
}  // namespace fenwarden
