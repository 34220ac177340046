/*
 * Exercises a store of dictionaries under path-like keys: reading by key or pattern, merging
 * fields from several writers, notifying watchers and tying values to a session. Sessions carry
 * both the watches and the temporary values, and ending one stops its watch or removes its values.
 * The last test puts PrimaryInterfaceSource on top, which writes its own field into keys that
 * others also fill.
 */
#include <mutex>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/DynamicStore/DynamicStore.h"
#include "Platform/DynamicStore/PrimaryInterfaceSource.h"

namespace {

using platform::DynamicStore;
using Keys = DynamicStore::Keys;

struct Changes {
    std::mutex lock;
    std::vector<Keys> seen;

    DynamicStore::Watcher watcher() {
        // Captures this, so the Changes object must outlive the session that holds the watcher.
        // The lock is needed because notices arrive on the watcher's queue.
        return [this](const Keys& keys) {
            std::lock_guard hold(lock);
            seen.push_back(keys);
        };
    }
};

TEST(DynamicStoreTest, ValuesByKeysAndWholePatterns) {
    DynamicStore store;
    EXPECT_TRUE(store.setValue("State:/Network/Global/IPv4", {{"PrimaryInterface", "eth0"}}));
    EXPECT_TRUE(store.setValue("State:/Network/Service/a/DNS", {{"ServerAddresses", {"10.0.0.1"}}}));
    EXPECT_TRUE(store.setValue("Setup:/Network/Service/a/DNS", {{"ServerAddresses", {"10.0.0.2"}}}));
    // Only dictionaries are accepted; the refused text leaves no key behind.
    EXPECT_FALSE(store.setValue("State:/Bad", "text"));
    EXPECT_EQ(store.value("State:/Bad"), std::nullopt);

    // One hit comes from the exact key and one from the pattern. The Setup key has another prefix,
    // and "(" is not a valid expression, so it matches nothing without spoiling the rest.
    const auto found = store.values({"State:/Network/Global/IPv4"}, {"State:/Network/Service/[^/]+/DNS", "("});
    EXPECT_EQ(found.size(), 2u);
    EXPECT_TRUE(found.contains("State:/Network/Service/a/DNS"));
    // Patterns match whole keys, not parts of them.
    EXPECT_TRUE(store.values({}, {"Network"}).empty());
}

TEST(DynamicStoreTest, SourcesOwnTheirFields) {
    DynamicStore store;
    store.setFields("State:/Network/Global/IPv4", {{"PrimaryInterface", "eth0"}});
    // Merges into the dictionary instead of replacing it, so the field set before stays.
    store.setFields("State:/Network/Global/IPv4", {{"Router", "10.0.0.1"}});
    EXPECT_EQ(store.value("State:/Network/Global/IPv4"),
              DynamicStore::Dictionary({{"PrimaryInterface", "eth0"}, {"Router", "10.0.0.1"}}));
    // A null removes just that field, and removing the last one below removes the key itself.
    store.setFields("State:/Network/Global/IPv4", {{"PrimaryInterface", nullptr}});
    EXPECT_EQ(store.value("State:/Network/Global/IPv4"), DynamicStore::Dictionary({{"Router", "10.0.0.1"}}));
    store.setFields("State:/Network/Global/IPv4", {{"Router", nullptr}});
    EXPECT_EQ(store.value("State:/Network/Global/IPv4"), std::nullopt);
}

TEST(DynamicStoreTest, WatchersHearOfChangedKeysOnTheirQueueUntilTheSessionEnds) {
    platform::ManualTimeScope time;
    DynamicStore store;
    Changes changes;
    platform::DispatchQueue queue("store-test");
    auto watching = store.session("watcher");
    watching->watch({"State:/Network/Global/IPv4"}, {"State:/Network/Service/.*"}, queue, changes.watcher());

    store.setFields("State:/Network/Global/IPv4", {{"PrimaryInterface", "eth0"}});
    store.setFields("State:/Network/Global/IPv4", {{"PrimaryInterface", "eth0"}});  // no change: no notice
    // Matches neither the watched key nor the pattern, so it adds no notice.
    store.setValue("State:/Other", {{"a", 1}});
    {
        auto temporary = store.session("helper");
        EXPECT_EQ(temporary->name(), "helper");
        // Causes two of the three expected notices: one when the value is set and one when the
        // session's end removes it.
        temporary->setTemporaryValue("State:/Network/Service/x", {{"a", 1}});
        EXPECT_TRUE(store.value("State:/Network/Service/x"));
    }
    EXPECT_EQ(store.value("State:/Network/Service/x"), std::nullopt);  // gone with its session
    time.settle();
    // After settle the queue has delivered its notices, so seen can be read without the lock.
    EXPECT_EQ(changes.seen, (std::vector<Keys>{{"State:/Network/Global/IPv4"}, {"State:/Network/Service/x"},
                                               {"State:/Network/Service/x"}}));

    // Ends the watch before the key is removed, so the count stays at three.
    watching.reset();
    store.removeValue("State:/Network/Global/IPv4");
    time.settle();
    EXPECT_EQ(changes.seen.size(), 3u);
}

TEST(DynamicStoreTest, PrimaryInterfaceFollowsTheLookup) {
    DynamicStore store;
    std::optional<std::string> v4 = "tun0";
    std::optional<std::string> v6;
    // The lookup is told the address family only by length: 4 bytes for IPv4, otherwise IPv6. Both
    // answers are captured by reference, so changing them alters what the next renew finds.
    platform::PrimaryInterfaceSource source(store, [&](platform::ByteSpan address) {
        return address.size() == 4 ? v4 : v6;
    });
    store.setFields(platform::PrimaryInterfaceSource::ipv4Key, {{"Router", "10.0.0.1"}});
    source.renew();
    EXPECT_EQ(store.value(platform::PrimaryInterfaceSource::ipv4Key),
              DynamicStore::Dictionary({{"PrimaryInterface", "tun0"}, {"Router", "10.0.0.1"}}));
    EXPECT_EQ(store.value(platform::PrimaryInterfaceSource::ipv6Key), std::nullopt);
    v4.reset();
    v6 = "eth0";
    // The IPv4 answer is gone, so renew withdraws PrimaryInterface there but keeps the Router that
    // another writer set. IPv6 gains a key that did not exist before.
    source.renew();
    EXPECT_EQ(store.value(platform::PrimaryInterfaceSource::ipv4Key), DynamicStore::Dictionary({{"Router", "10.0.0.1"}}));
    EXPECT_EQ(store.value(platform::PrimaryInterfaceSource::ipv6Key),
              DynamicStore::Dictionary({{"PrimaryInterface", "eth0"}}));
}

}  // namespace
