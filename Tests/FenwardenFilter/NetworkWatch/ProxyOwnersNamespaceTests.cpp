/*
 * Checks how ProxyWatch finds the program that holds a local proxy port, using child processes
 * that really listen on loopback. Listener scans, start times and exit sources go through wrappers
 * around the real ones, while identities and client lists come from local data the test can change
 * between looks. One mutex guards what the callbacks share with the test. The test first asks for
 * the owner of each port, then alters the allowed clients and a start time, and at last stops a
 * child and expects its ports to lose their owner.
 */
#include <chrono>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatchFixture.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Processes/ProcessExitSource.h"
#include "Platform/Time/Clock.h"
#include "Support/NetworkNamespace.h"
#include "Support/TestProcess.h"

using fenwarden::AppIdentity;
using fenwarden::ProxyWatch;
using Holder = fenwarden::ProxyWatch::Holder;
using Kind = fenwarden::ProxyWatch::Holder::Kind;

namespace {

std::optional<TestProcess> listener(std::vector<std::string> arguments) {
    return TestProcess::start(TestProcess::program(), arguments);
}

AppIdentity program(const char* identifier, uint32_t euid, std::optional<std::string> team = std::nullopt) {
    AppIdentity identity;
    identity.identifier = identifier;
    identity.euid = euid;
    identity.team = std::move(team);
    return identity;
}

// Real listeners in a namespace of the test's own, so the owner scans see
// only its sockets; identities and the filter state's memory are faked.
TEST(ProxyOwnersNamespaceTest, OwnersAreTheSingleListenersAndFollowTheirExits) {
    if (!netnstest::inChild()) return netnstest::runInChild("ProxyOwnersNamespaceTest.*");
    netnstest::enterNewNamespace();
    ASSERT_TRUE(netnstest::run("ip link set lo up"));

    platform::ManualTimeScope time;
    auto first = listener({"--tcp-listen", "127.0.0.1", "8080"});
    // Another loopback address lets this child bind the same port as the first, so port 8080 has
    // two listeners at once.
    auto second = listener({"--tcp-listen", "127.0.0.2", "8080"});
    auto both = listener({"--tcp-listen", "127.0.0.1", "8081", "--tcp-listen", "127.0.0.1", "8082"});
    auto own = listener({"--tcp-listen", "127.0.0.1", "8083"});
    auto root = listener({"--tcp-listen", "127.0.0.1", "8084"});
    // All children must be listening before the first scan, or their ports would look unowned.
    for (auto* child : {&first, &second, &both, &own, &root}) ASSERT_TRUE(*child && (*child)->ready()) << (*child)->lastLine();

    std::mutex lock;
    // The two listeners on 8080 have no entry, so identify gives them an empty identity.
    std::map<int32_t, AppIdentity> identities{{both->pid(), program("org.example.proxy", 1000)},
                                              {own->pid(), program("tech.tavrin.fenwarden.helper", 1000, "FENWARDEN")},
                                              {root->pid(), program("org.example.rootproxy", 0)}};
    std::set<std::string> allowed;
    std::map<int32_t, uint64_t> startShift;  // a process id taken over by another process
    std::map<int32_t, int> exitSources;
    int exitsFired = 0;
    int scans = 0;
    std::promise<void> exitHandled;

    auto neighbours = fenwarden::testing::quietProxyNeighbours();
    const auto standard = ProxyWatch::Neighbours::standard();
    // The count is taken under the lock, but the real scan runs after it is released.
    neighbours.listeners = [&, real = standard.listeners](const std::set<uint16_t>& ports) {
        {
            std::lock_guard hold(lock);
            ++scans;
        }
        return real(ports);
    };
    neighbours.started = [&, real = standard.started](int32_t pid) -> std::optional<uint64_t> {
        const auto started = real(pid);
        std::lock_guard hold(lock);
        // A process id not in the map gets a shift of 0, so start times are real until the test
        // sets one.
        return started ? std::optional(*started + startShift[pid]) : std::nullopt;
    };
    neighbours.identify = [&](int32_t pid) {
        std::lock_guard hold(lock);
        auto identity = identities[pid];
        identity.pid = pid;
        return identity;
    };
    neighbours.isAllowedClient = [&](const std::string& name) {
        std::lock_guard hold(lock);
        return allowed.contains(name);
    };
    neighbours.isKnownClient = [](const std::string& name) { return name == "org.example.rootproxy"; };
    neighbours.watchExit = [&](int32_t pid, platform::DispatchQueue queue, std::function<void()> exited) {
        {
            std::lock_guard hold(lock);
            ++exitSources[pid];
        }
        // The watch's own handler runs first and without the lock, since it may call neighbours
        // that take the same mutex. Only then is the exit counted, so a ready exitHandled means
        // the watch has already been told.
        return platform::ProcessExitSource::make(pid, queue, [&, exited] {
            exited();
            std::lock_guard hold(lock);
            // Only the first exit fulfils the promise; setting it twice would throw.
            if (++exitsFired == 1) exitHandled.set_value();
        });
    };

    // Declared after the data its callbacks refer to, so it is destroyed before them.
    ProxyWatch watch(neighbours, platform::Logger("tech.tavrin.fenwarden", "filter"));
    std::vector<fenwarden::ProxyPair> pairs;
    for (const char* port : {"8080", "8081", "8082", "8083", "8084"}) pairs.push_back({"127.0.0.1", port});
    watch.update({pairs, false});
    time.settle();
    const auto holder = [&](const char* port) { return watch.holder(port, platform::Clock::current().now()); };

    EXPECT_EQ(holder("8080"), (Holder{Kind::unknown, std::nullopt})) << "two listeners: no owner";
    EXPECT_EQ(holder("8081"), (Holder{Kind::program, "org.example.proxy"}));
    EXPECT_EQ(holder("8082"), (Holder{Kind::program, "org.example.proxy"}));
    EXPECT_EQ(holder("8083"), (Holder{Kind::unknown, std::nullopt})) << "this project's own team";
    EXPECT_EQ(holder("8084"), (Holder{Kind::unknown, std::nullopt})) << "a proposed root program";
    {
        std::lock_guard hold(lock);
        allowed.insert("org.example.rootproxy");
        EXPECT_EQ(exitSources[both->pid()], 1) << "one exit source for a process on two ports";
    }
    // No new look is started between the change and this check, so the allowed clients must be
    // asked for on each question, not kept from the scan.
    EXPECT_EQ(holder("8084"), (Holder{Kind::client, "org.example.rootproxy"}));
    EXPECT_EQ(watch.state(platform::Clock::current().now(), false).client, "org.example.rootproxy");
    {
        std::lock_guard hold(lock);
        // Moving the start time by one makes the same process id stand for a different process, so
        // the owner found earlier may no longer be named.
        startShift[root->pid()] = 1;
    }
    EXPECT_EQ(holder("8084"), (Holder{Kind::unknown, std::nullopt})) << "a reused process id";
    // Lets work queued so far finish, so that the scan count taken next is a steady baseline.
    time.settle();

    int scansBefore = 0;
    {
        std::lock_guard hold(lock);
        scansBefore = scans;
    }
    both->stop();
    // The exit of a real process does not follow the manual clock, so it is awaited in real time
    // with a limit.
    ASSERT_EQ(exitHandled.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    time.settle();
    {
        std::lock_guard hold(lock);
        EXPECT_EQ(exitsFired, 1);
        EXPECT_EQ(scans, scansBefore + 1) << "the exit starts a look at once";
    }
    // One process held both ports, so its single exit must clear both.
    EXPECT_EQ(holder("8081"), (Holder{Kind::unknown, std::nullopt}));
    EXPECT_EQ(holder("8082"), (Holder{Kind::unknown, std::nullopt}));
    time.settle();
}

}  // namespace
