/*
 * Checks which interface name FollowedRealNetworks hands to the callers of first(). The first two
 * tests run on manual time: a scripted path source supplies the interface list, settle() lets
 * queued work run, and Answers collects what the completions receive. The last test reads the
 * links of a network namespace through the system's path source and blocks on a promise instead.
 */
#include "FilterExtension/SiteWatch/RealNetworks.h"

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/NetworkNamespace.h"
#include "Support/Platform/FakePathSource.h"

namespace fenwarden::testing {
namespace {

using platform::NWInterface;
using Type = NWInterface::InterfaceType;

// The indices differ from the list order used below: eth0 has index 2 and wlan0 index 3, so an
// answer of wlan0 shows that the order of the list decides.
const NWInterface tun{"tun0", 7, Type::other};
const NWInterface eth{"eth0", 2, Type::wiredEthernet};
const NWInterface wlan{"wlan0", 3, Type::wifi};
const NWInterface lo{"lo", 1, Type::loopback};

// Holds the monitor's first reading until the test opens it.
class GatedPaths final : public platform::PathSource {
public:
    explicit GatedPaths(std::vector<NWInterface> list) : list(std::move(list)) {}
    void open() {
        std::lock_guard guard(lock);
        opened = true;
        changed.notify_all();
    }
    // Blocks the calling thread until open() has run. The test thread calls open() itself, so
    // neither the constructor nor first() may read the paths on that thread, or the test would
    // hang.
    std::vector<NWInterface> available() override {
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return opened; });
        return list;
    }
    // The callback is dropped, so this source never announces a change.
    uint64_t watch(std::function<void()>) override { return 1; }
    void unwatch(uint64_t) override {}

private:
    std::mutex lock;
    std::condition_variable changed;
    bool opened = false;
    std::vector<NWInterface> list;
};

struct Answers {
    std::mutex lock;
    std::vector<std::optional<std::string>> given;
    // The completion captures this, so the object must outlive each callback it hands out.
    RealNetworks::Completion add() {
        return [this](std::optional<std::string> network) {
            std::lock_guard guard(lock);
            given.push_back(std::move(network));
        };
    }
    std::vector<std::optional<std::string>> copy() {
        std::lock_guard guard(lock);
        return given;
    }
};

TEST(RealNetworks, OneReportAnswersEveryWaitingCallerAlike) {
    platform::ManualTimeScope time;
    GatedPaths paths({tun, wlan, lo, eth});
    auto networks = std::make_shared<FollowedRealNetworks>(paths);
    Answers answers;
    networks->first(1, answers.add());
    networks->first(1, answers.add());
    EXPECT_TRUE(answers.copy().empty());
    paths.open();
    time.settle();
    // tun0 heads the list but is passed over; wlan0 comes next, ahead of eth0.
    EXPECT_EQ(answers.copy(), (std::vector<std::optional<std::string>>{"wlan0", "wlan0"}));
    time.advance(1);  // their time-outs find nobody left
    time.settle();
    EXPECT_EQ(answers.copy().size(), 2u);

    networks->first(0, answers.add());  // after the first report: at once
    // No settle() in between: the completion must have run inside first() itself.
    EXPECT_EQ(answers.copy().size(), 3u);
    EXPECT_EQ(answers.copy().back(), "wlan0");
}

TEST(RealNetworks, OnlyATunnelGivesNone) {
    platform::ManualTimeScope time;
    platform::FakePathSource paths;
    paths.set({tun, lo});
    auto networks = std::make_shared<FollowedRealNetworks>(paths);
    Answers answers;
    networks->first(0, answers.add());
    time.settle();
    EXPECT_EQ(answers.copy(), std::vector<std::optional<std::string>>{std::nullopt});

    // The watched source now offers eth0. After settle() the next caller gets it directly, which
    // shows that the earlier "none" is not kept.
    paths.set({tun, eth});
    time.settle();
    networks->first(1, answers.add());
    EXPECT_EQ(answers.copy().back(), "eth0");
}

TEST(RealNetworks, FollowsTheLinksOfARealNamespace) {
    // The string repeats this test's suite and name, so renaming the test means changing it as
    // well.
    if (!netnstest::inChild()) return netnstest::runInChild("RealNetworks.FollowsTheLinksOfARealNamespace");
    netnstest::enterNewNamespace();
    // With IPv6 on, v1 would get a link-local address when set up. Disabling it leaves v1 without
    // any address, so v0 is the one veth end that has one. Both ends are set up because a veth
    // link has carrier only then.
    ASSERT_TRUE(netnstest::run(
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
        "sysctl -qw net.ipv6.conf.v1.disable_ipv6=1 && ip link set v0 up && ip link set v1 up && ip tuntap add tun0 mode tun && "
        "ip addr add 10.8.0.2/32 dev tun0 && ip link set tun0 up && ip route add default dev tun0"));
    auto networks = std::make_shared<FollowedRealNetworks>(platform::PathSource::system());
    std::promise<std::optional<std::string>> answered;
    // No manual time here, so the 30 s limit is real time. A promise takes one value: a second
    // call of the completion would throw.
    networks->first(30, [&answered](std::optional<std::string> network) { answered.set_value(network); });
    // The tunnel carries the default route, yet only the veth link with an address counts.
    EXPECT_EQ(answered.get_future().get(), "v0");
}

}  // namespace
}  // namespace fenwarden::testing
