#include "Platform/ContentFilter/Netfilter/SocketOwners.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <numeric>
#include <set>
#include <thread>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Processes/AuditToken.h"

using platform::AuditToken;
using platform::Bytes;
using platform::SocketEnds;
using platform::SocketOwners;

namespace {

// Processes and sockets as the test arranges them; counts what is asked.
class FakeSystem final : public SocketOwners::System {
public:
    struct Entry {
        uint32_t user = 1000;
        SocketOwners::Holder holder;
        int32_t parent = 1;
    };

    std::optional<uint64_t> socketInode(const SocketEnds& ends) override {
        ++lookups;
        const auto found = inodes.find(ends.localPort);
        if (found == inodes.end()) return std::nullopt;
        return found->second;
    }
    std::vector<int32_t> processIDs() override {
        ++scans;
        listed.clear();
        return listedSince();
    }
    std::vector<int32_t> newProcessIDs() override {
        ++newListings;
        return listedSince();
    }
    std::optional<SocketOwners::Facts> factsOf(int32_t pid) override {
        ++reads;
        factsAsked.push_back(pid);
        const auto found = processes.find(pid);
        if (found == processes.end()) return std::nullopt;
        return SocketOwners::Facts{found->second.user, found->second.holder.started, found->second.parent};
    }
    std::optional<uint32_t> userOf(int32_t pid) override {
        usersAsked.push_back(pid);
        const auto found = processes.find(pid);
        if (found == processes.end()) return std::nullopt;
        return found->second.user;
    }
    std::optional<SocketOwners::Holder> holder(int32_t pid) override {
        ++reads;
        if (onRead) onRead();
        const auto found = processes.find(pid);
        if (found == processes.end()) return std::nullopt;
        tablesRead.push_back(pid);
        return found->second.holder;
    }
    std::optional<SocketOwners::Holder> heldAmong(int32_t pid, uint64_t started, std::span<const int> descriptors,
                                                  uint64_t inode, uint32_t) override {
        ++reads;
        heldAsked.push_back(pid);
        const auto found = processes.find(pid);
        if (found == processes.end() || found->second.holder.started != started) return std::nullopt;
        const auto& holder = found->second.holder;
        for (int descriptor : descriptors) {
            for (size_t index = 0; index < holder.socketInodes.size(); ++index) {
                if (holder.descriptors[index] != descriptor || holder.socketInodes[index] != inode) continue;
                return SocketOwners::Holder{holder.started, {inode}, holder.token, {descriptor}};
            }
        }
        return std::nullopt;
    }
    bool ended(int32_t pid, uint64_t started) override {
        const auto found = processes.find(pid);
        return found == processes.end() || found->second.holder.started != started;
    }

    // A process of `user` started at `started` holding the sockets on
    // descriptors 3, 4 …; its token names it.
    void add(int32_t pid, uint32_t user, uint64_t started, std::vector<uint64_t> sockets, int32_t parent = 1) {
        auto token = AuditToken::make(AuditToken::Words{user, 100, user, 100, pid, static_cast<uint32_t>(started)});
        std::vector<int> descriptors(sockets.size());
        for (size_t index = 0; index < descriptors.size(); ++index) descriptors[index] = 3 + static_cast<int>(index);
        processes[pid] = {user, {started, std::move(sockets), token, std::move(descriptors)}, parent};
    }
    // The processes no listing gave before, by ascending id.
    std::vector<int32_t> listedSince() {
        std::vector<int32_t> ids;
        for (const auto& [pid, entry] : processes) {
            if (listed.insert(pid).second) ids.push_back(pid);
        }
        return ids;
    }
    // The process closed its socket on descriptor 3 and opened `inode` there.
    void reopen(int32_t pid, uint64_t inode) { processes[pid].holder.socketInodes.at(0) = inode; }

    std::map<uint16_t, uint64_t> inodes;  // by local port
    std::map<int32_t, Entry> processes;
    std::function<void()> onRead;
    int lookups = 0;
    int scans = 0;
    int newListings = 0;
    std::set<int32_t> listed;
    int reads = 0;
    std::vector<int32_t> tablesRead;  // whose descriptors were read, in order
    std::vector<int32_t> heldAsked;   // whose single descriptors were read, in order
    std::vector<int32_t> factsAsked;  // whose start and parent were read, in order
    std::vector<int32_t> usersAsked;  // whose user alone was read, in order
};

SocketEnds endsFrom(uint16_t localPort) {
    return {AF_INET, IPPROTO_TCP, Bytes{192, 0, 2, 1}, Bytes{198, 51, 100, 2}, localPort, 443};
}

class SocketOwnersTest : public testing::Test {
protected:
    platform::ManualTimeScope time;
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    SocketOwners owners{system};
};

TEST_F(SocketOwnersTest, AKernelPacketNamesProcessZeroWithoutAskingAnything) {
    const auto token = owners.tokenFor(endsFrom(1), std::nullopt);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, Bytes(AuditToken::length, 0));
    EXPECT_EQ(system->lookups + system->scans + system->reads, 0);
}

TEST_F(SocketOwnersTest, AUserSocketGivesItsHoldersTokenAndTheFirstStartedOfSeveral) {
    system->inodes = {{1, 501}, {2, 502}};
    system->add(40, 1000, 900, {501, 502}, 30);
    system->add(30, 1000, 700, {502});  // the parent, which passed 502 on
    system->add(50, 0, 100, {777});
    EXPECT_EQ(owners.tokenFor(endsFrom(1), 1000), system->processes[40].holder.token);
    EXPECT_EQ(owners.tokenFor(endsFrom(2), 1000), system->processes[30].holder.token);
    EXPECT_EQ(AuditToken::processID(*owners.tokenFor(endsFrom(2), 1000)), 30);
}

TEST_F(SocketOwnersTest, UnknownOwnersGiveNoTokenNeverProcessZero) {
    system->inodes = {{1, 501}};
    system->add(40, 1000, 900, {600});
    EXPECT_FALSE(owners.tokenFor(endsFrom(1), 1000)) << "a socket nobody holds";
    EXPECT_FALSE(owners.tokenFor(endsFrom(9), 1000)) << "no socket";
    system->processes.clear();
    EXPECT_FALSE(owners.tokenFor(endsFrom(1), 1000)) << "every process gone";
}

TEST_F(SocketOwnersTest, AHitAsksProcNothingAndAMissListsOnce) {
    system->inodes = {{1, 501}, {2, 502}};
    system->add(40, 1000, 900, {501});
    const auto listings = [this] { return system->scans + system->newListings; };
    ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000));
    EXPECT_EQ(listings(), 1);
    const int reads = system->reads;
    EXPECT_TRUE(owners.tokenFor(endsFrom(1), 1000));
    EXPECT_EQ(listings(), 1);
    EXPECT_EQ(system->reads, reads) << "a hit reads no process";

    system->add(41, 1000, 950, {502});  // a socket opened after the listing
    EXPECT_TRUE(owners.tokenFor(endsFrom(2), 1000));
    EXPECT_EQ(listings(), 2);
    EXPECT_FALSE(owners.tokenFor(endsFrom(3), 1000));
    EXPECT_EQ(listings(), 2) << "no socket: nothing to list for";
}

// A new program's first socket is found among the processes started since
// the last listing, the user's alone, without listing every process; a new
// socket of an older process is found by the whole listing.
TEST_F(SocketOwnersTest, ANewProgramIsFoundAmongTheProcessesStartedSinceTheLastListing) {
    system->inodes = {{1, 501}, {2, 502}, {3, 503}, {4, 504}};
    system->add(10, 1000, 100, {501});
    system->add(20, 1000, 200, {});
    ASSERT_EQ(owners.tokenFor(endsFrom(1), 1000), system->processes[10].holder.token);
    system->add(50, 1000, 900, {502});
    system->add(60, 0, 950, {600, 601});
    system->tablesRead.clear();
    system->factsAsked.clear();
    system->usersAsked.clear();
    EXPECT_EQ(owners.tokenFor(endsFrom(2), 1000), system->processes[50].holder.token);
    EXPECT_EQ(system->scans, 0);
    EXPECT_EQ(system->tablesRead, (std::vector<int32_t>{10, 50})) << "the recent owner, the new one; no other user's";
    EXPECT_EQ(system->usersAsked, (std::vector<int32_t>{50, 60}));
    EXPECT_EQ(std::count(system->factsAsked.begin(), system->factsAsked.end(), 60), 0)
        << "another user's new process: its start, which may wait for its exec, is not read";

    system->processes[20].holder = {200, {503}, system->processes[20].holder.token, {3}};
    system->add(5, 1000, 990, {504});
    system->tablesRead.clear();
    EXPECT_EQ(owners.tokenFor(endsFrom(3), 1000), system->processes[20].holder.token);
    EXPECT_EQ(system->scans, 1);
    EXPECT_EQ(system->tablesRead, (std::vector<int32_t>{50, 10, 5, 20}));
    EXPECT_EQ(owners.tokenFor(endsFrom(4), 1000), system->processes[5].holder.token) << "read on the way";
    EXPECT_EQ(system->scans, 1);
}

TEST_F(SocketOwnersTest, AProgramsNextSocketIsFoundWithoutListingEveryProcess) {
    system->inodes = {{1, 501}, {2, 502}};
    system->add(40, 1000, 900, {501});
    system->add(41, 1000, 950, {});
    ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000));
    system->processes[40].holder.socketInodes.push_back(502);
    system->processes[40].holder.descriptors.push_back(4);
    system->tablesRead.clear();
    EXPECT_EQ(owners.tokenFor(endsFrom(2), 1000), system->processes[40].holder.token);
    EXPECT_EQ(system->scans + system->newListings, 1);
    EXPECT_EQ(system->tablesRead, std::vector<int32_t>{40}) << "only the program that held a socket before";

    system->reopen(40, 503);
    system->inodes[3] = 503;
    system->tablesRead.clear();
    const int readsBefore = system->reads;
    EXPECT_EQ(owners.tokenFor(endsFrom(3), 1000), system->processes[40].holder.token);
    EXPECT_EQ(system->reads, readsBefore + 1) << "on a descriptor it used: one look among its descriptors";
    EXPECT_TRUE(system->tablesRead.empty());
}

TEST_F(SocketOwnersTest, TheSocketsUserIsScannedFirst) {
    system->inodes = {{1, 501}};
    system->add(10, 0, 100, {900});
    system->add(20, 0, 100, {901});
    system->add(40, 1000, 900, {501});
    ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000));
    // Three users read, then only the one process of user 1000: its start and its table.
    EXPECT_EQ(system->usersAsked, (std::vector<int32_t>{10, 20, 40}));
    EXPECT_EQ(system->reads, 2);
}

// Descriptor tables are what a search costs: it reads the user's newest
// processes first and stops at the holder, so a table of thousands held by
// an older process of the user, or by anybody else, is never read.
TEST_F(SocketOwnersTest, TheUsersNewestProcessesAreReadFirstUntilTheHolder) {
    system->inodes = {{1, 501}, {2, 502}};
    const auto many = [](uint64_t first) {
        std::vector<uint64_t> inodes(5000);
        for (size_t index = 0; index < inodes.size(); ++index) inodes[index] = first + index;
        return inodes;
    };
    system->add(90, 65534, 990, many(20000));
    system->add(10, 1000, 100, many(10000));
    system->add(41, 1000, 800, {});
    system->add(40, 1000, 900, {501});
    system->add(42, 1000, 950, {502});
    ASSERT_EQ(owners.tokenFor(endsFrom(1), 1000), system->processes[40].holder.token);
    EXPECT_EQ(system->tablesRead, (std::vector<int32_t>{42, 40}));
    system->tablesRead.clear();
    EXPECT_EQ(owners.tokenFor(endsFrom(2), 1000), system->processes[42].holder.token) << "read on the way";
    EXPECT_TRUE(system->tablesRead.empty());

    system->inodes[3] = 10001;
    EXPECT_EQ(owners.tokenFor(endsFrom(3), 1000), system->processes[10].holder.token);
    EXPECT_EQ(system->tablesRead, (std::vector<int32_t>{40, 42, 41, 10})) << "the recent owner, then by age";
}

// Without a search: kernel sockets, cached ones, and a recent owner's next
// socket on the descriptor its last one had, which cannot be its parent's.
TEST_F(SocketOwnersTest, AtOnceAnswersOnlyWhatNeedsNoSearch) {
    system->inodes = {{1, 501}, {2, 502}, {3, 503}, {4, 504}};
    system->add(30, 1000, 700, {});
    system->add(40, 1000, 900, {501}, 30);

    EXPECT_EQ(owners.tokenAtOnce(endsFrom(1), std::nullopt).token, Bytes(AuditToken::length, 0));
    EXPECT_TRUE(owners.tokenAtOnce(endsFrom(9), 1000).settled) << "no socket: a search finds nothing either";
    for (int32_t other = 1; other <= int32_t(SocketOwners::atOnceNewcomers); ++other) system->add(other, 0, 100, {});
    EXPECT_FALSE(owners.tokenAtOnce(endsFrom(1), 1000).settled)
        << "an owner never seen, among more processes started since the last listing than are read at once";
    EXPECT_EQ(system->scans, 0);

    ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000));
    const auto cached = owners.tokenAtOnce(endsFrom(1), 1000);
    EXPECT_TRUE(cached.settled);
    EXPECT_EQ(cached.token, system->processes[40].holder.token);

    system->reopen(40, 502);
    system->tablesRead.clear();
    system->heldAsked.clear();
    const auto next = owners.tokenAtOnce(endsFrom(2), 1000);
    EXPECT_TRUE(next.settled);
    EXPECT_EQ(next.token, system->processes[40].holder.token);
    EXPECT_TRUE(system->tablesRead.empty()) << "no descriptor table read";
    EXPECT_EQ(system->heldAsked, std::vector<int32_t>{40}) << "501 was there since 40 started: 502 is not its parent's";
    EXPECT_EQ(owners.tokenFor(endsFrom(2), 1000), next.token) << "and kept";

    system->processes[40].holder.socketInodes = {501, 503};
    system->processes[40].holder.descriptors = {3, 4};
    EXPECT_FALSE(owners.tokenAtOnce(endsFrom(3), 1000).settled) << "on another descriptor";
}

// A socket a child holds where it held it when it was last found may be one
// its parent passed on at fork: once the cache forgot it, a search answers.
TEST_F(SocketOwnersTest, ASocketFoundAgainWhereItWasAsksWhetherTheParentHoldsIt) {
    system->inodes = {{1, 501}, {2, 502}};
    system->add(30, 1000, 700, {501});
    system->add(40, 1000, 900, {501}, 30);
    EXPECT_EQ(AuditToken::processID(*owners.tokenFor(endsFrom(1), 1000)), 30) << "inherited: the first holder";

    std::vector<uint64_t> many(SocketOwners::cacheLimit + 1);
    std::iota(many.begin(), many.end(), 10000);
    system->add(60, 2000, 950, many);
    system->inodes[2] = many.back();
    ASSERT_TRUE(owners.tokenFor(endsFrom(2), 2000)) << "a search that crowds 501 out of the cache";

    system->heldAsked.clear();
    EXPECT_FALSE(owners.tokenAtOnce(endsFrom(1), 1000).settled);
    EXPECT_EQ(system->heldAsked, (std::vector<int32_t>{40, 30}));
    EXPECT_EQ(AuditToken::processID(*owners.tokenFor(endsFrom(1), 1000)), 30);
}

// A caller that found the socket already gives its inode: a recent owner's
// descriptor answers it without a table read, anything else is searched.
TEST_F(SocketOwnersTest, ASocketFoundAlreadyIsAnsweredByARecentOwnerOrElseSearched) {
    system->add(40, 1000, 900, {501});
    EXPECT_EQ(owners.tokenOfSocket(501, 1000), system->processes[40].holder.token) << "searched";

    system->reopen(40, 502);
    system->tablesRead.clear();
    EXPECT_EQ(owners.tokenOfSocket(502, 1000), system->processes[40].holder.token);
    EXPECT_TRUE(system->tablesRead.empty()) << "no descriptor table read";
    EXPECT_EQ(system->lookups, 0) << "the socket is not looked up again";
    EXPECT_FALSE(owners.tokenOfSocket(599, 1000)) << "no holder";
}

// A program with several threads frees several descriptor numbers: its next
// socket is found at once on any of them, but only while the holder is the
// process that was read.
TEST_F(SocketOwnersTest, AtOnceTriesEachDescriptorARecentOwnerUsedAndTrustsNoOtherProcess) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> change;  // after 40 held 501 on 3 and 502 on 4
        bool settled;
        int32_t named;  // the pid the token names, at once or after a search; 0 for none
        uint32_t user = 1000;  // the socket's, as the queue gives it
    };
    const std::vector<Case> cases = {
        {"the next socket on the older number", [](FakeSystem& s) { s.processes[40].holder.socketInodes = {503, 502}; },
         true, 40},
        {"the next socket on the latest number", [](FakeSystem& s) { s.processes[40].holder.socketInodes = {501, 503}; },
         true, 40},
        {"on a number it never used", [](FakeSystem& s) {
             s.processes[40].holder.socketInodes = {501, 502, 503};
             s.processes[40].holder.descriptors = {3, 4, 5};
         }, false, 40},
        {"the holder ended", [](FakeSystem& s) { s.processes.erase(40); }, false, 0},
        {"its id taken by a later process", [](FakeSystem& s) { s.add(40, 1000, 990, {501, 503}); }, false, 40},
        {"a socket another user's program holds there",
         [](FakeSystem& s) {
             s.processes[40].holder.socketInodes = {501, 502};
             s.add(50, 0, 800, {503});
         },
         false, 50, 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto fresh = std::make_shared<FakeSystem>();
        SocketOwners owners{fresh};
        fresh->inodes = {{1, 501}, {2, 502}, {3, 503}};
        fresh->add(50, 0, 800, {});  // listed with 40: no newcomer
        fresh->add(40, 1000, 900, {501});
        ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000));
        fresh->add(40, 1000, 900, {501, 502});
        ASSERT_TRUE(owners.tokenFor(endsFrom(2), 1000));
        each.change(*fresh);
        fresh->tablesRead.clear();
        const auto atOnce = owners.tokenAtOnce(endsFrom(3), each.user);
        EXPECT_EQ(atOnce.settled, each.settled);
        EXPECT_TRUE(fresh->tablesRead.empty()) << "no descriptor table read";
        const auto token = atOnce.settled ? atOnce.token : owners.tokenFor(endsFrom(3), each.user);
        EXPECT_EQ(token, each.named ? std::optional(fresh->processes[each.named].holder.token) : std::nullopt);
    }
}

// A recent owner found ended is asked no more, one that lives on is: a
// stream of short-lived programs leaves no ended owners to ask about every
// new socket.
TEST_F(SocketOwnersTest, ARecentOwnerFoundEndedIsAskedNoMore) {
    system->inodes = {{1, 501}, {2, 502}, {3, 503}, {4, 504}};
    system->add(40, 1000, 900, {501});
    ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000));
    system->add(41, 1000, 950, {502});
    ASSERT_TRUE(owners.tokenFor(endsFrom(2), 1000));
    system->processes.erase(40);
    system->heldAsked.clear();
    EXPECT_FALSE(owners.tokenAtOnce(endsFrom(3), 1000).settled) << "a socket nobody holds";
    EXPECT_EQ(system->heldAsked, (std::vector<int32_t>{41, 40}));
    system->heldAsked.clear();
    EXPECT_FALSE(owners.tokenAtOnce(endsFrom(4), 1000).settled);
    EXPECT_EQ(system->heldAsked, std::vector<int32_t>{41});
}

// A new program's first socket is found at once on a low descriptor of one
// of the user's few processes started since the last listing; what at once
// cannot tell (a higher descriptor, a socket its parent holds too, more
// newcomers than are asked) the search tells, reading the newcomers left
// to it without listing every process. Then the program's next socket is a
// recent owner's.
TEST_F(SocketOwnersTest, AtOnceFindsANewProgramsFirstSocketAmongTheFewNewcomers) {
    struct Case {
        const char* name;
        std::function<void(FakeSystem&)> start;  // after the last listing, which found 10
        bool settled;
        int32_t named;
    };
    const auto newProgram = [](FakeSystem& s) { s.add(50, 1000, 900, {502}, 45); };
    const std::vector<Case> cases = {
        {"on a low descriptor", newProgram, true, 50},
        {"on a descriptor above those asked at once",
         [&](FakeSystem& s) {
             newProgram(s);
             s.processes[50].holder.descriptors = {int(SocketOwners::atOnceProbes)};
         },
         false, 50},
        {"passed on by its parent, which holds it too",
         [&](FakeSystem& s) {
             newProgram(s);
             s.processes[45].holder.socketInodes = {502};
             s.processes[45].holder.descriptors = {3};
         },
         false, 45},
        {"among more newcomers than are asked at once",
         [&](FakeSystem& s) {
             for (int32_t pid = 20; pid < 20 + int32_t(SocketOwners::atOnceNewcomers); ++pid) s.add(pid, 0, 200, {});
             newProgram(s);
         },
         false, 50},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        auto fresh = std::make_shared<FakeSystem>();
        SocketOwners owners{fresh};
        fresh->inodes = {{1, 501}, {2, 502}, {3, 503}};
        fresh->add(10, 1000, 100, {501});
        fresh->add(45, 1000, 800, {});  // a launcher of the user
        ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000)) << "the last listing";
        fresh->add(60, 0, 950, {600});  // another user's newcomer
        each.start(*fresh);
        fresh->tablesRead.clear();

        const auto atOnce = owners.tokenAtOnce(endsFrom(2), 1000);
        EXPECT_EQ(atOnce.settled, each.settled);
        EXPECT_TRUE(fresh->tablesRead.empty()) << "no descriptor table read";
        const auto token = atOnce.settled ? atOnce.token : owners.tokenFor(endsFrom(2), 1000);
        EXPECT_EQ(token, fresh->processes[each.named].holder.token);
        EXPECT_EQ(fresh->scans, 0) << "the newcomers left to the search, not a listing of all";
        EXPECT_EQ(std::count(fresh->tablesRead.begin(), fresh->tablesRead.end(), 60), 0) << "another user's";

        fresh->reopen(50, 503);
        fresh->heldAsked.clear();
        EXPECT_EQ(owners.tokenAtOnce(endsFrom(3), 1000).token, fresh->processes[50].holder.token);
        EXPECT_EQ(fresh->heldAsked.front(), 50) << "a recent owner now";
    }
}

// At once never waits for a search under way: it answers nothing.
TEST_F(SocketOwnersTest, AtOnceLeavesANewcomerToASearchUnderWay) {
    system->inodes = {{1, 501}, {2, 502}, {4, 504}};
    system->add(10, 1000, 100, {501});
    ASSERT_TRUE(owners.tokenFor(endsFrom(1), 1000)) << "the last listing";
    system->add(50, 1000, 900, {502});
    std::optional<SocketOwners::AtOnce> duringSearch;
    system->onRead = [&] {
        system->onRead = nullptr;
        std::thread packetThread([&] { duringSearch = owners.tokenAtOnce(endsFrom(2), 1000); });
        packetThread.join();
    };
    EXPECT_FALSE(owners.tokenFor(endsFrom(4), 1000)) << "a search for a socket nobody holds";
    ASSERT_TRUE(duringSearch);
    EXPECT_FALSE(duringSearch->settled);
    EXPECT_EQ(owners.tokenFor(endsFrom(2), 1000), system->processes[50].holder.token);
}

TEST_F(SocketOwnersTest, ALookupOverTheLimitGivesNoTokenButFillsTheCache) {
    system->inodes = {{1, 501}};
    system->add(40, 1000, 900, {501});
    system->onRead = [this] { time.advance(SocketOwners::lookupLimit + 0.001); };
    EXPECT_FALSE(owners.tokenFor(endsFrom(1), 1000));
    system->onRead = nullptr;
    EXPECT_TRUE(owners.tokenFor(endsFrom(1), 1000)) << "what the slow scan read is kept";
}

// The filter wants a late owner while a flow's program can refuse it; the
// question is asked only of a lookup over the limit, and a "no" keeps the limit.
TEST_F(SocketOwnersTest, ALookupOverTheLimitGivesItsOwnerWhileLateOwnersAreWanted) {
    bool wanted = true;
    int asked = 0;
    SocketOwners keeping(system, SocketOwners::lookupLimit, [&] {
        ++asked;
        return wanted;
    });
    // Each program starts just before its socket is looked up, so that
    // every lookup searches.
    system->inodes = {{1, 501}, {2, 502}, {3, 503}};
    system->add(40, 1000, 900, {501});
    EXPECT_EQ(keeping.tokenFor(endsFrom(1), 1000), system->processes[40].holder.token) << "within the limit";
    EXPECT_EQ(asked, 0);

    system->onRead = [this] { time.advance(SocketOwners::lookupLimit + 0.001); };
    system->add(41, 1000, 901, {502});
    EXPECT_EQ(keeping.tokenFor(endsFrom(2), 1000), system->processes[41].holder.token) << "over it, wanted";
    EXPECT_EQ(asked, 1);

    wanted = false;
    system->add(42, 1000, 902, {503});
    EXPECT_FALSE(keeping.tokenFor(endsFrom(3), 1000)) << "over it, not wanted";
    EXPECT_EQ(asked, 2);
}

}  // namespace
