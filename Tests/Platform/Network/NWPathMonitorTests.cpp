/*
 * Runs path monitors with different type filters over one fake source and compares the paths each
 * one delivers. A set on the source changes the interface list, a monitor narrows it by its
 * required or excluded types, and the result goes to the handler on the queue given to start. The
 * tests call time.settle() after a change and only then look at paths, which they read without
 * taking the lock.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Network/NWPathMonitor.h"
#include "Support/Platform/FakePathSource.h"

namespace {

using platform::FakePathSource;
using platform::NWInterface;
using platform::NWPath;
using platform::NWPathMonitor;
using Type = NWInterface::InterfaceType;

struct Updates {
    std::mutex lock;
    std::vector<NWPath> paths;
    platform::DispatchQueue queue{"path-test"};

    void follow(NWPathMonitor& monitor) {
        // The handler captures this, so an Updates has to be declared before the monitor it
        // follows, as both tests do; the monitor is then destroyed first.
        monitor.pathUpdateHandler = [this](const NWPath& path) {
            EXPECT_TRUE(queue.isCurrent());
            std::lock_guard hold(lock);
            paths.push_back(path);
        };
        monitor.start(queue);
    }
};

const NWInterface wlan{"wlan0", 3, Type::wifi};
const NWInterface eth{"eth0", 2, Type::wiredEthernet};
const NWInterface tun{"tun0", 7, Type::other};
const NWInterface lo{"lo", 1, Type::loopback};

NWPath satisfied(std::vector<NWInterface> interfaces) {
    return NWPath{NWPath::Status::satisfied, std::move(interfaces)};
}

TEST(NWPathMonitorTest, UpdatesFollowTheTypesUntilCancelled) {
    platform::ManualTimeScope time;
    FakePathSource source;
    source.set({tun, eth, wlan, lo});
    Updates anyUpdates, wifiUpdates, noTunnelUpdates;
    // The second argument is the one type to keep, or nullopt for no such limit; the third lists
    // the types to leave out.
    NWPathMonitor any(source, std::nullopt, {});
    NWPathMonitor wifi(source, Type::wifi, {});
    NWPathMonitor noTunnels(source, std::nullopt, {Type::other, Type::loopback});
    anyUpdates.follow(any);
    wifiUpdates.follow(wifi);
    noTunnelUpdates.follow(noTunnels);
    time.settle();
    EXPECT_EQ(anyUpdates.paths, (std::vector<NWPath>{satisfied({tun, eth, wlan, lo})}));
    EXPECT_EQ(wifiUpdates.paths, (std::vector<NWPath>{satisfied({wlan})}));
    EXPECT_EQ(noTunnelUpdates.paths, (std::vector<NWPath>{satisfied({eth, wlan})}));

    source.set({eth, lo});  // the tunnel and Wi-Fi went down
    time.settle();
    EXPECT_EQ(anyUpdates.paths.back(), satisfied({eth, lo}));
    // No interface passes the Wi-Fi filter any more, and this is delivered as an update too: a
    // default path, whose status is unsatisfied.
    EXPECT_EQ(wifiUpdates.paths.back(), NWPath{});
    EXPECT_EQ(wifi.currentPath().status, NWPath::Status::unsatisfied);
    EXPECT_EQ(noTunnelUpdates.paths.size(), 2u);
    EXPECT_EQ(noTunnelUpdates.paths.back(), satisfied({eth}));

    source.set({eth, lo});  // nothing new: no update
    any.cancel();
    source.set({wlan});
    time.settle();
    // The repeated {eth, lo} brought no update and {wlan} came after the cancel, so the count
    // stays at two. The two monitors not cancelled are the watchers still counted below.
    EXPECT_EQ(anyUpdates.paths.size(), 2u);
    EXPECT_EQ(source.watcherCount(), 2u);
}

TEST(NWPathMonitorTest, DestructionStopsTheWatch) {
    platform::ManualTimeScope time;
    FakePathSource source;
    Updates updates;
    {
        NWPathMonitor monitor(source, std::nullopt, {});
        updates.follow(monitor);
        time.settle();
        EXPECT_EQ(monitor.currentPath(), NWPath{});
    }
    source.set({eth});
    time.settle();
    EXPECT_EQ(source.watcherCount(), 0u);
    // The single path is the default one delivered while the source was still empty; {eth} was set
    // after the monitor had gone.
    EXPECT_EQ(updates.paths, (std::vector<NWPath>{NWPath{}}));
}

}  // namespace
