/*
 * Checks how TunnelGuard carries guarded targets over through a JSON file: which saved targets
 * load() takes over, when they are dropped again and when the file is rewritten. The fixture ties
 * a manual clock, a temporary folder and faked process tables to one guard. A test sets up owners,
 * writes a file or opens flows, moves the clock and then reads the guard's tables or the recorded
 * writes. The last test replaces the fakes with the system's own look-ups and a real child
 * process.
 */
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Tests/FenwardenFilter/SystemRules/FlowIDs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "Platform/Data/JSON.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/TemporaryFolder.h"
#include "Support/TestProcess.h"

using fenwarden::TunnelGuard;
using fenwarden::testing::flowID;
using Owner = TunnelGuard::Owner;
using Sockets = TunnelGuard::Sockets;
using Target = TunnelGuard::Target;

namespace {

// Processes by pid and their sockets, as the memory's look-ups see them.
struct FakeProcesses {
    // Keyed by pid alone, so a later run() with the same pid replaces the process here. The
    // sockets below are filed under the whole Owner instead.
    std::map<int32_t, Owner> running;
    std::map<Owner, Sockets> sockets;
    // What the guard wrote, oldest first. Nothing reaches the disk, so load() still reads what
    // writeFile() put there.
    std::vector<std::string> writes;

    // The look-ups capture this, so the object must stay in place and outlive the guard built from
    // it. An empty optional means that no such process, or no sockets for it, are known.
    TunnelGuard::Inheritance inheritance(std::filesystem::path file) {
        return {std::move(file),
                [this](int32_t pid) -> std::optional<Owner> {
                    const auto found = running.find(pid);
                    return found == running.end() ? std::nullopt : std::optional(found->second);
                },
                [this](const Owner& owner) -> std::optional<Sockets> {
                    const auto found = sockets.find(owner);
                    return found == sockets.end() ? std::nullopt : std::optional(found->second);
                },
                [this](platform::ByteSpan bytes, const std::filesystem::path&) {
                    writes.emplace_back(platform::asText(bytes));
                }};
    }
    // Calling it again for the same owner replaces its sockets, which is how a test lets a running
    // process open more of them. The first set in Sockets holds the ports in use, the second those
    // of unbound sockets.
    void run(Owner owner, Sockets held) {
        running[owner.pid] = owner;
        sockets[owner] = std::move(held);
    }
    // Both tables must forget the process, or one look-up would still answer for it.
    void end(Owner owner) {
        running.erase(owner.pid);
        sockets.erase(owner);
    }
};

// Start times too large for 32 bits that differ only in the last digit, so a value cut short on
// reading or writing would show up in the comparisons.
const Owner ownerA{120, 1'700'000'000'000'001};
const Owner ownerB{130, 1'700'000'000'000'002};

// Members are built in the order they stand and destroyed in reverse. The guard comes last, so the
// clock, the folder and the look-ups it uses exist before it and are still there when it goes.
class TunnelGuardMemoryTest : public testing::Test {
protected:
    // The temporary stream closes at the end of the statement, so the text is complete on disk
    // before load() reads it.
    void writeFile(const std::string& text) { std::ofstream(file) << text; }
    // Takes the target as bare JSON members without braces, so a test can leave out or mistype a
    // field.
    static std::string entry(const std::string& target, const std::string& owners) {
        return "{" + target + ",\"owners\":[" + owners + "]}";
    }
    // A JSON array of the given texts, built by appending: GCC 12 at -O3
    // misreads "[" + a temporary string as an overlapping copy.
    static std::string array(std::initializer_list<std::string> items) {
        std::string text = "[";
        // The text is longer than the opening bracket only once a first item stands, so commas go
        // between items: a and b give [a,b].
        for (const auto& item : items) text.append(text.size() > 1 ? "," : "").append(item);
        return text.append("]");
    }
    static std::string owner(const Owner& o) {
        return "{\"pid\":" + std::to_string(o.pid) + ",\"started\":" + std::to_string(o.started) + "}";
    }
    // With hold false the flow passes at once, and a null flow object will do. The guard gets just
    // the pid and has to ask the look-up for the start time.
    void open(int n, const Target& target, std::optional<std::string> localPort, std::optional<int32_t> pid) {
        guard.flowOpened(nullptr, flowID(n), target, localPort, pid, platform::NEFilterNewFlowVerdict::allow(), false);
    }
    // ASSERT macros need a void function, so an empty list is reported and then answered with a
    // null document rather than by calling back() on nothing.
    nlohmann::json lastWrite() {
        EXPECT_FALSE(processes.writes.empty());
        return processes.writes.empty() ? nlohmann::json() : *platform::parseJSON(processes.writes.back());
    }

    platform::ManualTimeScope time;
    testsupport::TemporaryFolder folder{"tunnel-guard"};
    std::filesystem::path file = folder.path() / "guarded.json";
    FakeProcesses processes;
    TunnelGuard guard{processes.inheritance(file)};
};

// A port target is still held when its port is among the owner's sockets, an address target only
// when one of its recorded ports belongs to an unbound socket. Each load() replaces what the one
// before took over: the first case gives 1, the second gives 0 and holdsEntries() turns false on
// the same guard.
TEST_F(TunnelGuardMemoryTest, TakesOverTargetsWhileAnOwnerStillHoldsThem) {
    struct Case { const char* name; Sockets held; const char* target; int64_t taken; };
    const char* port = "\"port\":\"5000\"";
    const char* address = "\"address\":\"192.0.2.1\",\"ports\":[\"6000\",\"6001\"]";
    for (const auto& example : {
             Case{"port held", {{"5000", "7"}, {}}, port, 1},
             Case{"port gone", {{"7"}, {}}, port, 0},
             Case{"unbound socket on a recorded port", {{"6001"}, {"6001"}}, address, 1},
             Case{"bound socket on a recorded port", {{"6000"}, {}}, address, 0},
             Case{"unbound socket elsewhere", {{"9"}, {"9"}}, address, 0},
             Case{"address without ports", {{"6000"}, {"6000"}}, "\"address\":\"192.0.2.1\"", 0},
         }) {
        SCOPED_TRACE(example.name);
        processes.run(ownerA, example.held);
        writeFile(array({entry(example.target, owner(ownerA))}));
        EXPECT_EQ(guard.load(), example.taken);
        EXPECT_EQ(guard.holdsEntries(), example.taken > 0);
    }
    processes.end(ownerA);
    EXPECT_EQ(guard.load(), 0);  // the process ended
}

// ownerA is not running, yet its port 6000 ends up in the merged set, because ports and owners of
// equal targets are joined first. Only then are the owners tested: ownerB holds 6001 unbound and
// stays, ownerA is dropped.
TEST_F(TunnelGuardMemoryTest, MergesEntriesOfOneTargetBeforeTestingOwners) {
    processes.run(ownerB, {{"6001"}, {"6001"}});
    writeFile(array({entry("\"address\":\"192.0.2.1\",\"ports\":[\"6000\"]", owner(ownerA)),
                     entry("\"address\":\"192.0.2.1\",\"ports\":[\"6001\"],\"port\":null", owner(ownerB))}));
    // A present "port" of the wrong type refuses the file; without it both entries merge.
    EXPECT_EQ(guard.load(), 0);
    writeFile(array({entry("\"address\":\"192.0.2.1\",\"ports\":[\"6000\"]", owner(ownerA)),
                     entry("\"address\":\"192.0.2.1\",\"ports\":[\"6001\"],\"extra\":[1]", owner(ownerB))}));
    EXPECT_EQ(guard.load(), 1);
    const Target target = Target::address("192.0.2.1");
    EXPECT_EQ(guard.inherited.at(target), std::set<Owner>{ownerB});
    EXPECT_EQ(guard.inheritedPorts.at(target), (std::set<std::string>{"6000", "6001"}));
}

TEST_F(TunnelGuardMemoryTest, RefusesFaultyFilesWhole) {
    processes.run(ownerA, {{"5000"}, {}});
    // On its own this entry loads as 1, so a 0 from a file that also holds it shows that one
    // faulty neighbour discards the whole file.
    const std::string good = entry("\"port\":\"5000\"", owner(ownerA));
    // The two large numbers test the ranges: 18446744073709551616 is 2^64, one more than 64
    // unsigned bits can hold, and 4294967416 is 2^32 + 120, which cut down to 32 bits would become
    // ownerA's pid 120.
    for (const std::string& text : std::vector<std::string>{
             array({good, "{\"port\":\"5001\"}"}),                                     // no owners
             array({good, entry("\"port\":\"5001\"", "{\"pid\":120}")}),                 // no started
             array({entry("\"port\":\"5000\"", "{\"pid\":\"120\",\"started\":1}")}),  // pid as text
             array({entry("\"port\":\"5000\"", "{\"pid\":120,\"started\":18446744073709551616}")}),
             array({entry("\"port\":\"5000\"", "{\"pid\":4294967416,\"started\":1}")}),
             array({entry("\"port\":5000", owner(ownerA))}),
             "{\"port\":\"5000\"}", "[" + good, "\x01\xff", "[[]]", "",
         }) {
        SCOPED_TRACE(text);
        writeFile(text);
        EXPECT_EQ(guard.load(), 0);
    }
    // Unknown keys, entries with neither target and owners that never ran are passed over.
    writeFile(array({good, "{\"owners\":[]}", entry("\"port\":\"1\"", "{\"pid\":-1,\"started\":0}")}));
    EXPECT_EQ(guard.load(), 1);
    // A missing file counts as one without targets.
    std::filesystem::remove(file);
    EXPECT_EQ(guard.load(), 0);
}

// The first change starts the wait and later ones do not extend it. Changes come at 0, 1 and 2 s,
// nothing is written at 4.9 s, and one write at 5 s holds all three owners. A wait restarted by
// each change would end only at 7 s.
TEST_F(TunnelGuardMemoryTest, ChangesWithinFiveSecondsRideOnOneWrite) {
    const Owner ownerC{140, 3};
    // The owners must be running before their flows open, since the start times in the written
    // file come from the pid look-up.
    for (const auto& o : {ownerA, ownerB, ownerC}) processes.run(o, {});
    open(1, Target::port("5000"), "5000", ownerA.pid);
    time.advance(1);
    open(2, Target::port("5000"), "5000", ownerB.pid);
    time.advance(1);
    open(3, Target::port("5000"), "5000", ownerC.pid);
    time.advance(2.9);
    EXPECT_TRUE(processes.writes.empty());
    time.advance(0.1);
    ASSERT_EQ(processes.writes.size(), 1u);
    EXPECT_EQ(lastWrite(), nlohmann::json::parse(R"([{"port":"5000","owners":[
        {"pid":120,"started":1700000000000001},{"pid":130,"started":1700000000000002},{"pid":140,"started":3}]}])"));
    time.advance(60);
    EXPECT_EQ(processes.writes.size(), 1u);
}

// Checks run 30 s apart, here at 30, 60 and 90 s. One that finds the owners still holding their
// ports neither calls the listener nor writes. One that drops a target calls changed at once and
// leaves the write to the 5 s delay.
TEST_F(TunnelGuardMemoryTest, AChecksDropsTargetsWhoseOwnersLetGo) {
    processes.run(ownerA, {{"5000"}, {}});
    processes.run(ownerB, {{"5001"}, {}});
    writeFile(array({entry("\"port\":\"5000\"", owner(ownerA)), entry("\"port\":\"5001\"", owner(ownerB))}));
    int changed = 0;
    {
        // The block gives the lock back before load() and the timers run.
        std::lock_guard locked(guard.lock);
        guard.listeners.changed = [&changed] { ++changed; };
    }
    ASSERT_EQ(guard.load(), 2);

    time.advance(30);
    EXPECT_EQ(changed, 0);
    EXPECT_TRUE(processes.writes.empty());
    processes.end(ownerA);
    time.advance(30);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(guard.inherited.size(), 1u);
    time.advance(5);
    EXPECT_EQ(lastWrite(), nlohmann::json::parse(R"([{"port":"5001","owners":[{"pid":130,"started":1700000000000002}]}])"));

    processes.end(ownerB);
    // 5 s have gone by since the check at 60 s, so 25 more reach the one at 90 s.
    time.advance(25);
    EXPECT_EQ(changed, 2);
    EXPECT_FALSE(guard.holdsEntries());
    time.advance(300);  // nothing inherited: no further checks
    EXPECT_EQ(changed, 2);
}

// The first flow without a local port fixes the owner's unbound ports of that moment, {7000}, as
// the set to leave out. The saved ports are then 6000, known from a flow, and 7001, unbound and
// opened since. 7002 is missing because it is bound.
TEST_F(TunnelGuardMemoryTest, WritesUnboundPortsOpenedAfterTheFirstPortlessFlow) {
    const Target target = Target::address("192.0.2.1");
    processes.run(ownerA, {{"7000"}, {"7000"}});
    open(1, target, std::nullopt, ownerA.pid);
    open(2, target, "6000", ownerA.pid);
    processes.run(ownerA, {{"7000", "7001", "7002"}, {"7000", "7001"}});
    open(3, target, std::nullopt, ownerA.pid);  // the set of the first flow stays
    // Writes at once, without waiting out the 5 s.
    guard.save();
    EXPECT_EQ(lastWrite(), nlohmann::json::parse(R"([{"address":"192.0.2.1","ports":["6000","7001"],
        "owners":[{"pid":120,"started":1700000000000001}]}])"));
}

// A real process holding a UDP port: its pid and start time take the port over.
TEST(TunnelGuardProcessTest, TakesOverThePortOfARunningProcessOnly) {
    platform::ManualTimeScope time;
    testsupport::TemporaryFolder folder{"tunnel-guard"};
    const auto file = folder.path() / "guarded.json";
    // Port 0 lets the system choose a free port, so the real number is read back from the child
    // once it is ready.
    auto child = TestProcess::start(TestProcess::program(), {"--udp", "127.0.0.1", "0"});
    ASSERT_TRUE(child && child->ready()) << (child ? child->lastLine() : "not started");
    const auto info = fenwarden::SystemProcesses().bsdInfo(child->pid());
    ASSERT_TRUE(info);
    const std::string port = std::to_string(child->ports().at(0));
    auto memory = [&](uint64_t started) {
        std::ofstream(file) << "[{\"port\":\"" << port << "\",\"owners\":[{\"pid\":" << child->pid()
                            << ",\"started\":" << started << "}]}]";
    };

    TunnelGuard guard(TunnelGuard::systemInheritance(file));
    // Pid and port are right and only the start time is off by one, as for another process that
    // was given the same pid, so nothing is taken over.
    memory(info->started + 1);
    EXPECT_EQ(guard.load(), 0);
    memory(info->started);
    EXPECT_EQ(guard.load(), 1);
    time.advance(30);
    EXPECT_TRUE(guard.holdsEntries());

    // Stopping the child frees its port, and the check 30 s later finds no owner left.
    child->stop();
    time.advance(30);
    EXPECT_FALSE(guard.holdsEntries());
}

}  // namespace
