// The Linux flow host against the real kernel. `unshare(CLONE_NEWNET)` moves
// only the calling thread, so this executable moves itself into a network
// namespace of its own in `main`, before any thread starts, and makes a second
// one for the servers, joined by veth. Exit code 77: namespaces not allowed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ContentFilter/Netfilter/NetfilterFlowHost.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/Processes/Process.h"
#include "Platform/Logging/LogSink.h"
#include "PeerNamespace.h"

using platform::NEFilterAction;
using platform::NEFilterDataVerdict;
using platform::NEFilterFlow;
using platform::NEFilterNewFlowVerdict;
using platform::NEFilterSettings;
using platform::NEFilterSocketFlow;
using platform::NetfilterFlowHost;
using platform::NetfilterRules;
using namespace fenwarden::testing;

namespace {

// Sends the parts one write each, then reads back as many bytes.
std::string echoed(int fd, const std::vector<std::string>& parts) {
    // Counts what was sent, so the answer is read to the same length however the stream cuts it
    // up.
    size_t total = 0;
    for (const auto& part : parts) {
        // A short write counts as a failure too; the text returned then differs from what the
        // callers expect, so their comparison fails and shows it.
        if (write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) return "write failed";
        total += part.size();
    }
    std::string back;
    char buffer[4096];
    while (back.size() < total) {
        ssize_t count = read(fd, buffer, sizeof buffer);
        // End of stream or an error stops the reading early; the caller then compares a shorter
        // string instead of waiting on.
        if (count <= 0) break;
        back.append(buffer, static_cast<size_t>(count));
    }
    return back;
}

// Sends a datagram on a connected socket and reads the answer; "error: …" on failure.
std::string ask(int fd, const std::string& query) {
    // A refusal of a connected datagram socket comes back as the error of a later call, the send
    // or the read. Both give the same text, so the drop test needn't know which one met it.
    if (send(fd, query.data(), query.size(), 0) < 0) return std::string("error: ") + strerror(errno);
    char buffer[2048];
    ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0) return std::string("error: ") + strerror(errno);
    return std::string(buffer, static_cast<size_t>(count));
}

// A TLS record that opens a handshake, padded as a client would.
std::string clientHello() {
    std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
    hello += "server name: example.test;";
    // The length is 517 whatever stands before the padding, so the split case of the test below
    // sends 100 bytes and then 417.
    hello.resize(517, 'p');
    return hello;
}

// --- The provider.

class TestProvider final : public platform::NEFilterDataProvider {
public:
    using NewFlow = std::function<NEFilterNewFlowVerdict(const std::shared_ptr<NEFilterFlow>&)>;

    // Set while flows may be asked already: under the lock.
    void decide(NewFlow decision, size_t wantedBytes = 0) {
        std::lock_guard guard(lock);
        // Both values change under one lock, so a flow can't meet the new decision with the old
        // threshold. Leaving out `wantedBytes` sets the threshold back to 0, and the data
        // callbacks then allow whatever they are shown.
        newFlow = std::move(decision);
        wanted = wantedBytes;
    }

    // Set: new flows and their bytes are decided where their packet is read.
    void answerAtOnce(bool atOnce) {
        std::lock_guard guard(lock);
        answersAtOnce = atOnce;
    }

    // Declines with nullopt unless the test asked for answers at once. The inner scope lets go of
    // the lock before `handleNewFlow`, which takes the same non-recursive mutex. A flow decided
    // here counts in both `newFlowsAtOnce` and `newFlows`.
    std::optional<NEFilterNewFlowVerdict> handleNewFlowAtOnce(const std::shared_ptr<NEFilterFlow>& flow) override {
        {
            std::lock_guard guard(lock);
            if (!answersAtOnce) return std::nullopt;
            ++newFlowsAtOnce;
        }
        return handleNewFlow(flow);
    }
    NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow) override {
        // The decision is copied under the lock and called without it: several tests' decisions
        // lock `lock` themselves to record tokens or flows, and would deadlock if it were still
        // held here.
        NewFlow deciding;
        {
            std::lock_guard guard(lock);
            ++newFlows;
            deciding = newFlow;
        }
        return deciding(flow);
    }
    NEFilterDataVerdict handleOutboundData(const std::shared_ptr<NEFilterFlow>&, uint64_t offset,
                                           platform::ByteSpan bytes) override {
        return see(outbound, offset, bytes);
    }
    NEFilterDataVerdict handleInboundData(const std::shared_ptr<NEFilterFlow>&, uint64_t offset,
                                          platform::ByteSpan bytes) override {
        return see(inbound, offset, bytes);
    }
    std::optional<NEFilterDataVerdict> handleOutboundDataAtOnce(const std::shared_ptr<NEFilterFlow>& flow,
                                                                uint64_t offset, platform::ByteSpan bytes) override {
        // The flag is read and the callback counted under one lock, which is free again before
        // `see` takes it.
        if (!countAtOnce()) return std::nullopt;
        return handleOutboundData(flow, offset, bytes);
    }
    std::optional<NEFilterDataVerdict> handleInboundDataAtOnce(const std::shared_ptr<NEFilterFlow>& flow,
                                                               uint64_t offset, platform::ByteSpan bytes) override {
        if (!countAtOnce()) return std::nullopt;
        return handleInboundData(flow, offset, bytes);
    }
    void handle(const platform::NEFilterReport& report) override {
        std::lock_guard guard(lock);
        // Reports are kept for the whole life of the provider, so a test can ask for one that came
        // before it began to wait.
        reports.push_back(report);
        reported.notify_all();
    }

    // Waits for a report of `event` that `until` accepts; a bound against a
    // hang only.
    std::optional<platform::NEFilterReport> waitForReport(
        platform::NEFilterReportEvent event, const std::function<bool(const platform::NEFilterReport&)>& until) {
        // `until` runs with the lock held and must not take it. Each wake scans the reports from
        // the first one on, and the last match of that scan is returned; nullopt means that the
        // time ran out.
        std::unique_lock guard(lock);
        std::optional<platform::NEFilterReport> found;
        reported.wait_for(guard, std::chrono::seconds(60), [&] {
            for (const auto& report : reports) {
                if (report.event == event && until(report)) found = report;
            }
            return found.has_value();
        });
        return found;
    }

    // Guards every field of the provider, the private ones too. It is public because tests read
    // the counts and reports directly and must hold it while they do.
    std::mutex lock;
    std::condition_variable reported;
    std::vector<platform::NEFilterReport> reports;
    // Counts each call of `handleNewFlow`, those made through `handleNewFlowAtOnce` included.
    int newFlows = 0;
    int newFlowsAtOnce = 0;
    // Counts data callbacks answered at once, not bytes: one answer shown in one callback adds 1,
    // whatever its length.
    int bytesAtOnce = 0;
    // What the latest callback of this direction showed, of whichever flow; each callback
    // overwrites it.
    std::string outbound;
    std::string inbound;

private:
    // Allows until a test calls `decide`, so a host can start and pass traffic with a provider
    // nobody has set up.
    NewFlow newFlow = [](const auto&) { return NEFilterNewFlowVerdict::allow(); };
    size_t wanted = 0;  // bytes a data callback waits for before allowing
    bool answersAtOnce = false;

    bool countAtOnce() {
        std::lock_guard guard(lock);
        if (answersAtOnce) ++bytesAtOnce;
        return answersAtOnce;
    }

    // Keeps what was shown and allows once it reaches `wanted`. With 517 wanted, a first part of
    // 100 bytes gives the verdict (0, 517): pass nothing yet, show 517. With all 517 there it
    // allows.
    NEFilterDataVerdict see(std::string& seen, uint64_t offset, platform::ByteSpan bytes) {
        std::lock_guard guard(lock);
        // Bytes before `offset` are filled with NULs, so the size is the position reached in the
        // stream. A callback that starts past 0 leaves those NULs in front, and a comparison with
        // the full text fails.
        seen = std::string(offset, '\0') + std::string(bytes.begin(), bytes.end());
        if (seen.size() >= wanted) return NEFilterDataVerdict::allow();
        return NEFilterDataVerdict(0, wanted);
    }
};

// Log lines, waited for by content.
class WaitingSink final : public platform::LogSink {
public:
    void write(const platform::LogRecord& record) override {
        std::lock_guard guard(lock);
        lines.push_back(record.message);
        changed.notify_all();
    }
    void waitFor(const std::string& part) {
        // There is no time limit. Lines are kept from the moment the sink exists, so one logged
        // before this call is found without waiting.
        std::unique_lock guard(lock);
        changed.wait(guard, [&] {
            for (const auto& line : lines) {
                if (line.find(part) != std::string::npos) return true;
            }
            return false;
        });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

// Applies the settings and waits for the answer; false when refused.
bool applied(NetfilterFlowHost& host, const NEFilterSettings& settings) {
    // The callback uses these locals by reference, so this function must not return before the
    // callback has run; the wait below sees to that.
    std::mutex done;
    std::condition_variable answered;
    bool finished = false;
    std::optional<platform::NEFilterError> failure;
    host.apply(settings, [&](std::optional<platform::NEFilterError> error) {
        std::lock_guard guard(done);
        failure = error;
        // The flag is needed beside the notification: the answer may come before the wait begins,
        // even from within `apply`, and a notification without a waiter is lost.
        finished = true;
        // Notified with the lock held, so the waiter can't return and destroy the condition
        // variable while `notify_all` is still using it.
        answered.notify_all();
    });
    std::unique_lock guard(done);
    answered.wait(guard, [&] { return finished; });
    return !failure;
}

// Gives each test a provider of its own and a running host with no rules and the default action
// `filterData`, so that new flows come to the provider. A test that stops the host must start it
// again, since `TearDown` expects a stop that succeeds.
class NetfilterFlowHostTest : public testing::Test {
protected:
    void SetUp() override {
        // Read before the host is enabled, because a running host changes this setting; `TearDown`
        // compares against it.
        accountingBefore = accounting();
        provider = std::make_shared<TestProvider>();
        host = NetfilterFlowHost::make(
            {.outboundQueue = 10,
             .inboundQueue = 11,
             .failsClosed = [] { return false; },
             // No time limit: these tests prove whose token a flow carries, not how fast it is found.
             .owners = std::make_shared<platform::SocketOwners>(platform::SocketOwners::standardSystem(),
                                                                 std::numeric_limits<double>::infinity())});
        // The factory reads the member when it is called, so `provider` has to be set before this
        // line. A failed assertion in `SetUp` keeps the test body from running.
        ASSERT_TRUE(host->enable([this] { return provider; }));
        applyDefault(NEFilterAction::filterData);
    }
    void TearDown() override {
        EXPECT_TRUE(host->disable(platform::NEProviderStopReason::userInitiated));
        // Both families' rule sets are searched by the prefix of the host's chains, so a chain
        // left behind in either one fails the test.
        EXPECT_EQ(commandOutput("iptables-nft-save; ip6tables-nft-save").find("FENWARDEN-"), std::string::npos);
        EXPECT_EQ(accounting(), accountingBefore) << "a clean stop puts conntrack's accounting back";
    }

    // The text as the kernel gives it, newline included; hence the comparison with "1\n" further
    // down.
    static std::string accounting() { return commandOutput("cat /proc/sys/net/netfilter/nf_conntrack_acct"); }

    // A failed assertion here leaves this helper only; the calling test is marked as failed but
    // goes on.
    void applyDefault(NEFilterAction action) { ASSERT_TRUE(applied(*host, NEFilterSettings{{}, action})); }

    std::shared_ptr<TestProvider> provider;
    std::shared_ptr<NetfilterFlowHost> host;
    std::string accountingBefore;
};

constexpr int families[] = {AF_INET, AF_INET6};

// IPv6 neighbour discovery makes flows too, first of all in a new namespace.
bool toEchoServer(const std::shared_ptr<NEFilterFlow>& flow) {
    // The cast gives null for a flow that is no socket flow, and the endpoint may be missing; both
    // count as not meant for the server. The port is compared as text, and either family matches.
    auto socketFlow = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
    return socketFlow && socketFlow->remoteEndpoint() && socketFlow->remoteEndpoint()->port == "443";
}

}  // namespace

TEST_F(NetfilterFlowHostTest, ADroppedFlowIsRefusedAtOnce) {
    // Allowing nothing is enough here: each connection below is expected to fail, in both families
    // and in both ways of deciding.
    provider->decide([](const auto&) { return NEFilterNewFlowVerdict::drop(); });
    for (bool atOnce : {false, true}) {
        provider->answerAtOnce(atOnce);
        for (int family : families) {
            // The error must be a refusal: if the SYN merely vanished, the connect would wait and
            // end in a timeout instead.
            EXPECT_EQ(connectTo(family, SOCK_STREAM, 443), -ECONNREFUSED) << family << " at once: " << atOnce;
            int udp = connectTo(family, SOCK_DGRAM, 53);
            // Connecting a datagram socket sends no packet, so this succeeds even with the filter
            // dropping; the refusal shows with the query.
            ASSERT_GE(udp, 0);
            EXPECT_EQ(ask(udp, "query"), "error: Connection refused") << family << " at once: " << atOnce;
            close(udp);
        }
    }
}

// The packets of one rule's matches that went by a chain's line: its counter.
long counted(const char* tool, const std::string& line) {
    // With `-c` each rule is printed behind its counters, as in "[1:60] -A FENWARDEN-RULES -p tcp
    // -m tcp --dport 443". The search ends up at the "]", goes back to the "[" and reads the
    // number before the colon, here 1.
    std::string rules = commandOutput(std::string(tool) + " -c -t mangle");
    // The bracket in front and the newline behind make the whole rule match, not a longer one that
    // begins alike. `line` must be spelled as the save tool prints it, with "-m tcp" even where
    // the rule was added without it.
    size_t at = rules.find("] " + line + "\n");
    // A missing rule gives -1, which can't be taken for a rule that counted nothing.
    if (at == std::string::npos) return -1;
    size_t open = rules.rfind('[', at);
    return std::stol(rules.substr(open + 1, rules.find(':', open) - open - 1));
}

TEST_F(NetfilterFlowHostTest, AnAllowedFlowIsQueuedOnlyOnce) {
    // A counter of our own at the head of the rules: what reaches them is queued.
    ASSERT_EQ(run("iptables-nft -t mangle -I FENWARDEN-RULES 1 -p tcp --dport 443"), 0);
    // A rule without a target counts the packet and lets it go on to the next rule, so the
    // filtering below it is unchanged.
    ASSERT_EQ(run("ip6tables-nft -t mangle -I FENWARDEN-RULES 1 -p tcp --dport 443"), 0);
    for (int family : families) {
        int fd = connectTo(family, SOCK_STREAM, 443);
        ASSERT_GE(fd, 0) << family;
        // Five round trips send many more packets on the same connection; if they still went
        // through the rules, the counter below would be well above 1.
        for (int round = 0; round < 5; ++round) EXPECT_EQ(echoed(fd, {"ping"}), "ping");
        close(fd);
    }
    for (const char* tool : {"iptables-nft-save", "ip6tables-nft-save"}) {
        // Each tool prints its own family's table, and the loop made one connection per family, so
        // each counter stands at 1 and not at 2.
        EXPECT_EQ(counted(tool, "-A FENWARDEN-RULES -p tcp -m tcp --dport 443"), 1) << tool << ": the SYN alone";
    }
    std::lock_guard guard(provider->lock);
    // A lower bound, since flows the test did not open, such as neighbour discovery, are counted
    // as well.
    EXPECT_GE(provider->newFlows, 2);
}

TEST_F(NetfilterFlowHostTest, AClientHelloWholeOrSplitIsShownAndArrivesIntact) {
    auto hello = clientHello();
    // The client sends 517 bytes and then waits for its echo, so the provider has to be shown data
    // before the 1024 asked for here are there; otherwise neither side would go on.
    provider->decide([](const auto&) { return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1024); },
                     hello.size());
    for (int family : families) {
        for (auto parts : {std::vector<std::string>{hello},
                           std::vector<std::string>{hello.substr(0, 100), hello.substr(100)}}) {
            int fd = connectTo(family, SOCK_STREAM, 443);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(echoed(fd, parts), hello) << family << " in " << parts.size();
            close(fd);
            std::lock_guard guard(provider->lock);
            // In the split case a first callback may have shown 100 bytes only. The echo is
            // complete by now, so the callback that allowed the flow has run and its view from
            // offset 0 is the one kept.
            EXPECT_EQ(provider->outbound, hello);
            EXPECT_NE(provider->outbound.find("server name: example.test"), std::string::npos);
        }
    }
}

TEST_F(NetfilterFlowHostTest, ADNSAnswerIsPeekedInboundWhereverItIsDecided) {
    // The other direction from the hello test: inbound bytes are shown, outbound ones are not. A
    // threshold of 1 allows the answer at the first callback that carries any byte.
    provider->decide([](const auto&) { return NEFilterNewFlowVerdict::filterDataVerdict(true, 512, false, 0); }, 1);
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "at once" : "on workers");
        provider->answerAtOnce(atOnce);
        for (int family : families) {
            int udp = connectTo(family, SOCK_DGRAM, 53);
            ASSERT_GE(udp, 0);
            EXPECT_EQ(ask(udp, "example.test"), "answer to example.test");
            close(udp);
            std::lock_guard guard(provider->lock);
            EXPECT_EQ(provider->inbound, "answer to example.test");
        }
        std::lock_guard guard(provider->lock);
        // The counter isn't reset between the rounds, so the order matters: the worker round goes
        // first and must leave it at 0, then one callback for each of the two families makes it 2.
        EXPECT_EQ(provider->bytesAtOnce, atOnce ? 2 : 0) << "the answer of each family";
    }
}

TEST_F(NetfilterFlowHostTest, APausedFlowGoesOnOnceResumed) {
    provider->decide([this](const std::shared_ptr<NEFilterFlow>& flow) {
        // Decided later, elsewhere, as the filter does while it looks a program up.
        std::thread([weak = std::weak_ptr(provider), flow] {
            // The weak pointer lets a detached thread that runs late find the provider gone and do
            // nothing, while `flow` is held by the thread itself. Nothing orders this call after
            // the return of `pause()`, so the resume may come first and must work then too.
            if (auto self = weak.lock()) self->resumeFlow(flow, NEFilterNewFlowVerdict::allow());
        }).detach();
        return NEFilterNewFlowVerdict::pause();
    });
    for (int family : families) {
        int fd = connectTo(family, SOCK_STREAM, 443);
        ASSERT_GE(fd, 0) << family;
        EXPECT_EQ(echoed(fd, {"after the pause"}), "after the pause");
        close(fd);
    }
}

TEST_F(NetfilterFlowHostTest, RulesFlushedByAnotherProgramAreRestored) {
    // The sink goes in before the rules are flushed; put in later, it could miss the line and the
    // wait would not end.
    auto sink = std::make_shared<WaitingSink>();
    auto previous = platform::replaceLogSink(sink);
    ASSERT_EQ(run("iptables-nft -t mangle -F OUTPUT"), 0);
    sink->waitFor("restored");
    platform::replaceLogSink(previous);
    EXPECT_TRUE(NetfilterRules::installed());
    int fd = connectTo(AF_INET, SOCK_STREAM, 443);
    EXPECT_GE(fd, 0);
    close(fd);
    std::lock_guard guard(provider->lock);
    // The connection alone proves little, as it would also pass with no rules at all. A flow that
    // reached the provider shows that packets are queued again.
    EXPECT_GE(provider->newFlows, 1) << "the restored rules queue again";
}

TEST_F(NetfilterFlowHostTest, AStoppedHostStartsAgain) {
    ASSERT_TRUE(host->disable(platform::NEProviderStopReason::userInitiated));
    EXPECT_FALSE(host->disable(platform::NEProviderStopReason::userInitiated)) << "nothing runs";
    int fd = connectTo(AF_INET, SOCK_STREAM, 443);
    EXPECT_GE(fd, 0) << "without the filter connections pass";
    close(fd);

    // A new provider, so that the refusals at the end can come from the second start only: the one
    // from `SetUp` allows.
    provider = std::make_shared<TestProvider>();
    provider->decide([](const auto&) { return NEFilterNewFlowVerdict::drop(); });
    // The outer optional tells whether the callback ran, the inner one is the error it was given.
    // "Started without an error" is therefore an outer value that holds an empty inner one.
    std::optional<std::optional<platform::NEFilterError>> started;
    ASSERT_TRUE(host->enable([this] { return provider; },
                             [&started](std::optional<platform::NEFilterError> error) { started = error; }));
    // Checked without waiting, so the callback has to have run before `enable` returned.
    ASSERT_TRUE(started) << "the start completed";
    EXPECT_FALSE(*started);
    EXPECT_FALSE(host->enable([] { return std::make_shared<TestProvider>(); })) << "one provider at a time";
    applyDefault(NEFilterAction::filterData);
    for (int family : families) EXPECT_EQ(connectTo(family, SOCK_STREAM, 443), -ECONNREFUSED) << family;
}

// Each connect closes before the next, so a program's next socket takes the
// descriptor its last one had and its owner is found without a search: those
// flows are decided where their packet is read, with the same token.
TEST_F(NetfilterFlowHostTest, AConnectCarriesTheTokenOfItsProcessWhereverItIsDecided) {
    constexpr uint32_t nobody = 65534;
    constexpr int connectsPerFamily = 3;
    for (bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "at once" : "on workers");
        std::vector<std::optional<platform::Bytes>> tokens;
        provider->answerAtOnce(atOnce);
        provider->decide([&](const std::shared_ptr<NEFilterFlow>& flow) {
            // Other flows are let through unrecorded; otherwise the count of tokens below would
            // depend on what else the namespace sends.
            if (!toEchoServer(flow)) return NEFilterNewFlowVerdict::allow();
            std::lock_guard guard(provider->lock);
            tokens.push_back(flow->sourceProcessAuditToken());
            return NEFilterNewFlowVerdict::allow();
        });
        // `connected` tells the parent that the child has made its connections, `go` tells the
        // child that it may exit. In between the child stays alive, so that the parent can still
        // read its version.
        int connected[2], go[2];
        ASSERT_EQ(pipe(connected), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t child = fork();
        if (child == 0) {
            // The group goes first: once the user ID is no longer root's, the process may not
            // change its group.
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
            for (int family : families) {
                for (int round = 0; round < connectsPerFamily; ++round) {
                    const int fd = connectTo(family, SOCK_STREAM, 443);
                    if (fd < 0) _exit(3);
                    close(fd);
                }
            }
            char byte = 1;
            (void)!write(connected[1], &byte, 1);
            (void)!read(go[0], &byte, 1);
            // `_exit` skips the destructors and exit handlers that the child inherited with its
            // copy of the test program; they belong to the parent.
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(connected[0], &byte, 1), 1) << "the child connected";
        auto process = platform::Process::open(child);
        ASSERT_TRUE(process);
        // Taken before the child is let go: after its exit there would be no process left to
        // compare the tokens with.
        auto version = process->version();
        (void)!write(go[1], &byte, 1);
        int status = 0;
        waitpid(child, &status, 0);
        for (int fd : {connected[0], connected[1], go[0], go[1]}) close(fd);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        std::lock_guard guard(provider->lock);
        // Two families with three connects each make 6 tokens. A flow asked about twice would make
        // it more, a missed one fewer.
        ASSERT_EQ(tokens.size(), 2u * connectsPerFamily) << "one flow a connect";
        for (const auto& token : tokens) {
            ASSERT_TRUE(token);
            EXPECT_EQ(platform::AuditToken::processID(*token), child);
            EXPECT_EQ(platform::AuditToken::effectiveUserID(*token), nobody);
            EXPECT_EQ(platform::AuditToken::word(*token, platform::AuditToken::realUserIDWord), nobody);
            EXPECT_EQ(platform::AuditToken::processIDVersion(*token), version) << "its start time and executable";
        }
        if (atOnce) {
            // With three connects per family this asks for at least 4 of the 6: the first connect
            // of each family may still need a search. The round on workers adds nothing to this
            // counter, because a declined flow returns before it is counted.
            EXPECT_GE(provider->newFlowsAtOnce, 2 * (connectsPerFamily - 1)) << "the later connects";
        }
    }
}

// A new program's first connect: its owner is found among the processes
// started since the last listing and the flow is decided where its packet
// is read, with its token. Other programs of the machine may start
// meanwhile, more than are read at once: a few programs are tried.
TEST_F(NetfilterFlowHostTest, ANewProgramsFirstConnectIsDecidedWhereItsPacketIsRead) {
    constexpr uint32_t nobody = 65534;
    constexpr int programs = 5;
    std::optional<platform::Bytes> token;
    provider->answerAtOnce(true);
    provider->decide([&](const std::shared_ptr<NEFilterFlow>& flow) {
        if (!toEchoServer(flow)) return NEFilterNewFlowVerdict::allow();
        std::lock_guard guard(provider->lock);
        token = flow->sourceProcessAuditToken();
        return NEFilterNewFlowVerdict::allow();
    });
    bool decidedAtOnce = false;
    for (int program = 0; program < programs && !decidedAtOnce; ++program) {
        // Read in a lambda called on the spot, so the lock is free again before the fork and the
        // wait. Held on, it would block the provider from deciding the child's flow, and the child
        // would not finish.
        const int atOnceBefore = [&] {
            std::lock_guard guard(provider->lock);
            return provider->newFlowsAtOnce;
        }();
        pid_t child = fork();
        if (child == 0) {
            // A program started anew holds only its standard descriptors.
            if (close_range(3, ~0U, 0) != 0) _exit(4);
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
            const int fd = connectTo(AF_INET, SOCK_STREAM, 443);
            _exit(fd < 0 ? 3 : 0);
        }
        int status = 0;
        // The child has ended before the lock is taken, so its connect was decided and its token
        // recorded.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::lock_guard guard(provider->lock);
        ASSERT_TRUE(token);
        // `token` keeps its value from one program to the next; comparing the process ID with this
        // child rules out an earlier program's token.
        EXPECT_EQ(platform::AuditToken::processID(*token), child);
        EXPECT_EQ(platform::AuditToken::effectiveUserID(*token), nobody);
        // One program decided at once is enough and ends the loop; only if none of the five is
        // does the test fail.
        decidedAtOnce = provider->newFlowsAtOnce > atOnceBefore;
    }
    EXPECT_TRUE(decidedAtOnce);
}

// Whether a netfilter socket of this namespace listens to conntrack's
// update and destroy events: the kernel then makes them for every connection.
bool listeningToConntrackEvents() {
    std::istringstream sockets(commandOutput("cat /proc/net/netlink"));
    std::string line;
    std::getline(sockets, line);  // the heading
    // The table shows groups as a mask in which group n is bit n - 1. The update group is 2 and
    // the destroy group 3, so the mask is 0b110, or 6.
    constexpr unsigned long bits = 1ul << (NFNLGRP_CONNTRACK_UPDATE - 1) | 1ul << (NFNLGRP_CONNTRACK_DESTROY - 1);
    while (std::getline(sockets, line)) {
        std::istringstream fields(line);
        std::string socket, protocol, port, groups;
        fields >> socket >> protocol >> port >> groups;
        // The groups column is hexadecimal, hence base 16. Both bits must be set on the same
        // socket; two sockets with one bit each don't count.
        if (std::stoi(protocol) == NETLINK_NETFILTER && (std::stoul(groups, nullptr, 16) & bits) == bits) return true;
    }
    return false;
}

TEST_F(NetfilterFlowHostTest, AFollowedFlowGetsStatisticsAndOneFlowClosedCoveringItsBytes) {
    EXPECT_EQ(accounting(), "1\n") << "the host counts bytes while it runs";
    // Checked before the first connection, so that the same check after a followed flow shows the
    // host began to listen because of it.
    EXPECT_FALSE(listeningToConntrackEvents()) << "no flow followed yet";
    std::vector<std::shared_ptr<NEFilterFlow>> followed;
    provider->decide([&](const std::shared_ptr<NEFilterFlow>& flow) {
        auto verdict = NEFilterNewFlowVerdict::allow();
        if (!toEchoServer(flow)) return verdict;
        std::lock_guard guard(provider->lock);
        followed.push_back(flow);
        // Set for flows to the echo server only. Others return above with the plain allow verdict,
        // so they are not recorded in `followed`.
        verdict.shouldReport = true;
        verdict.statisticsReportFrequency = platform::NEFilterReportFrequency::high;
        return verdict;
    });
    const std::string sent(3000, 'b');
    for (int family : families) {
        int fd = connectTo(family, SOCK_STREAM, 443);
        ASSERT_GE(fd, 0) << family;
        ASSERT_EQ(echoed(fd, {sent}), sent);
        std::shared_ptr<NEFilterFlow> flow;
        {
            std::lock_guard guard(provider->lock);
            ASSERT_FALSE(followed.empty());
            // The connections are made one after another, so the last recorded flow is the one
            // just opened.
            flow = followed.back();
        }
        auto ofFlow = [&](const platform::NEFilterReport& report) { return report.flow == flow; };
        // Statistics come repeatedly, and early ones may cover the handshake alone; this waits for
        // one whose outbound count has reached the 3000 bytes sent.
        auto statistics = provider->waitForReport(platform::NEFilterReportEvent::statistics, [&](const auto& report) {
            return ofFlow(report) && report.bytesOutboundCount >= sent.size();
        });
        ASSERT_TRUE(statistics) << family;
        EXPECT_TRUE(listeningToConntrackEvents());
        EXPECT_GE(statistics->bytesInboundCount, sent.size());
        EXPECT_EQ(statistics->action, NEFilterAction::allow);
        close(fd);
        auto closed = provider->waitForReport(platform::NEFilterReportEvent::flowClosed, ofFlow);
        ASSERT_TRUE(closed) << family;
        // The final counts: with both ends' FIN.
        EXPECT_GT(closed->bytesOutboundCount, statistics->bytesOutboundCount);
        EXPECT_GT(closed->bytesInboundCount, statistics->bytesInboundCount);
        // This report came earlier than the two above, but the wait looks through all kept reports
        // and finds it.
        EXPECT_TRUE(provider->waitForReport(platform::NEFilterReportEvent::newFlow, ofFlow));
    }
    // A later dump finds the closed flows no more; they stay closed once.
    int fd = connectTo(AF_INET, SOCK_STREAM, 443);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(echoed(fd, {"x"}), "x");
    std::shared_ptr<NEFilterFlow> last;
    {
        std::lock_guard guard(provider->lock);
        last = followed.back();
    }
    // Statistics for this later flow show that counts were read again after the first two flows
    // had closed, which is when a second closing report for them could appear.
    ASSERT_TRUE(provider->waitForReport(platform::NEFilterReportEvent::statistics,
                                        [&](const auto& report) { return report.flow == last; }));
    close(fd);
    std::lock_guard guard(provider->lock);
    // Stops before the last flow: it was closed just above, and its closing report may or may not
    // have come yet.
    for (size_t index = 0; index + 1 < followed.size(); ++index) {
        EXPECT_EQ(std::count_if(provider->reports.begin(), provider->reports.end(),
                                [&](const auto& report) {
                                    return report.flow == followed[index] &&
                                           report.event == platform::NEFilterReportEvent::flowClosed;
                                }),
                  1);
    }
}

// The packets a queue dropped because it was full, from the kernel's table.
long queueDropped(uint16_t queue) {
    std::istringstream table(commandOutput("cat /proc/net/netfilter/nfnetlink_queue"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long number, port, total, mode, range, dropped;
        // The dropped packets are in the sixth column, behind the queue's number, its reader's
        // port, the packets waiting, the copy mode and the copy range. A line that doesn't parse
        // is passed over.
        if (fields >> number >> port >> total >> mode >> range >> dropped && number == queue) return dropped;
    }
    // No line for the queue gives -1, so the test that expects 0 also fails when the queue isn't
    // there.
    return -1;
}

// The Internet checksum over big-endian 16-bit words; `sum` brings in the pseudo-header. Carries
// are folded back until none is left: 0x2fffe becomes 0xfffe + 2 = 0x10000, then 0 + 1 = 1, and
// the result is its complement, 0xfffe.
uint16_t checksum(const uint8_t* bytes, size_t length, uint32_t sum = 0) {
    for (size_t at = 0; at + 1 < length; at += 2) sum += uint32_t(bytes[at]) << 8 | bytes[at + 1];
    // An odd last byte is the high half of a word whose low half is zero.
    if (length % 2) sum += uint32_t(bytes[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends `count` SYNs from 198.51.100.1 to the peer's `port`, each from
// another source port: a new flow each, as fast as this thread can.
bool floodWithSyns(uint16_t port, int count) {
    // With IPPROTO_RAW the caller supplies the IP header itself, which is what allows a chosen
    // source address. It needs root.
    int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    // Held packets count against the sender's buffer.
    int room = 64 * 1024 * 1024;
    // The forced variant may go beyond the system's limit for send buffers. Its result isn't
    // checked: with a smaller buffer more sends fail with the errors that the loop below accepts.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    // A 20-byte IPv4 header with a total length of 40 and room for the TCP header after it. The
    // header checksum stays zero here because the kernel fills it in for raw sockets.
    uint8_t packet[40] = {0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, IPPROTO_TCP, 0, 0, 198, 51, 100, 1, 198, 51, 100, 2};
    uint8_t* tcp = packet + 20;
    socklen_t length;
    auto to = serverAddress(AF_INET, port, length);
    bool failed = false;
    for (int index = 0; index < count && !failed; ++index) {
        // Clears the previous round's checksum as well; the field must be zero while the new one
        // is computed.
        std::memset(tcp, 0, 20);
        // Ports run from 20000 to 59999 before they repeat. The 20,000 SYNs of the test use 20000
        // to 39999, so each one is a flow of its own.
        const auto source = static_cast<uint16_t>(20000 + index % 40000);
        // The index sits in the upper 16 bits, so writing two bytes is enough and the lower two
        // stay zero. Index 300 is 0x012c0000: byte 4 is 0x01 and byte 5 is 0x2c.
        const uint32_t sequence = 0x10000u * static_cast<uint32_t>(index);
        tcp[0] = source >> 8, tcp[1] = source & 0xff, tcp[2] = port >> 8, tcp[3] = port & 0xff;
        tcp[4] = sequence >> 24, tcp[5] = (sequence >> 16) & 0xff;
        tcp[12] = 5 << 4, tcp[13] = 0x02, tcp[14] = 0xff, tcp[15] = 0xff;  // SYN, a window
        // The pseudo-header: addresses, protocol, length.
        uint32_t pseudo = 0;
        for (int at = 12; at < 20; at += 2) pseudo += uint32_t(packet[at]) << 8 | packet[at + 1];
        // The 20 is the length of the TCP header, which is the whole segment, as a SYN here
        // carries no data.
        pseudo += IPPROTO_TCP + 20;
        const uint16_t sum = checksum(tcp, 20, pseudo);
        tcp[16] = sum >> 8, tcp[17] = sum & 0xff;
        // A full buffer only thins the flood.
        failed = sendto(fd, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), length) < 0 &&
                 errno != EAGAIN && errno != ENOBUFS;
    }
    close(fd);
    return !failed;
}

// A flood of new flows fills the queue: the provider holds each flood flow
// it is asked about until the flood is over. An address the rules block is
// refused before the queue all the while; what does not fit in the queue is
// dropped while failing closed (and sent again by a real sender), passes
// while failing open, which drops nothing; the queue goes on after.
TEST(NetfilterFlowHostFlood, ABlockedAddressStaysBlockedAndOnlyAClosedQueueDrops) {
    constexpr int syns = 20'000;
    for (bool failsClosed : {false, true}) {
        SCOPED_TRACE(failsClosed ? "failing closed" : "failing open");
        auto provider = std::make_shared<TestProvider>();
        // The held flows have a lock of their own, apart from the provider's, which the test takes
        // for its counts.
        std::mutex heldLock;
        std::vector<std::shared_ptr<NEFilterFlow>> held;
        provider->decide([&](const std::shared_ptr<NEFilterFlow>& flow) {
            auto socketFlow = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
            // Only flood flows are held. The connections the test makes itself are allowed if they
            // get as far as the provider.
            if (!socketFlow || socketFlow->remoteEndpoint()->port != std::to_string(discardPort)) {
                return NEFilterNewFlowVerdict::allow();
            }
            std::lock_guard guard(heldLock);
            held.push_back(flow);
            return NEFilterNewFlowVerdict::pause();
        });
        auto host = NetfilterFlowHost::make(
            {.outboundQueue = 40,
             .inboundQueue = 41,
             .failsClosed = [failsClosed] { return failsClosed; },
             .owners = nullptr});
        ASSERT_TRUE(host->enable([&] { return provider; }));
        // One address, one port and TCP: the flood goes to the same address but another port, so
        // this rule doesn't stop it before the queue.
        platform::NENetworkRule blocked{.remoteNetwork = {"198.51.100.2", "443"},
                                        .remotePrefix = 32,
                                        .localNetwork = std::nullopt,
                                        .protocol = platform::NENetworkRuleProtocol::TCP};
        ASSERT_TRUE(applied(*host, NEFilterSettings{{{blocked, NEFilterAction::drop}}, NEFilterAction::filterData}));

        bool flooded = false;
        std::thread flood([&] { flooded = floodWithSyns(discardPort, syns); });
        for (int attempt = 0; attempt < 20; ++attempt) {
            EXPECT_EQ(connectTo(AF_INET, SOCK_STREAM, 443), -ECONNREFUSED) << attempt;
        }
        // The join comes before `flooded` is read; it is a plain bool written by the other thread.
        flood.join();
        ASSERT_TRUE(flooded);
        if (failsClosed) {
            // The table is read while the host still runs, because the queue's line goes away with
            // its reader.
            EXPECT_GT(queueDropped(40), 0) << "the flood filled the queue";
        } else {
            EXPECT_EQ(queueDropped(40), 0);
            std::lock_guard guard(provider->lock);
            // Packets that passed a full queue were not shown to the provider, so it was asked
            // about fewer flows than SYNs were sent.
            EXPECT_LT(provider->newFlows, syns) << "the flood filled the queue: the rest passed";
        }
        EXPECT_EQ(connectTo(AF_INET, SOCK_STREAM, 443), -ECONNREFUSED) << "after the flood";
        {
            std::lock_guard guard(heldLock);
            // Gives each paused flow its verdict, so the packets held for them are settled before
            // the next connection needs the queue.
            for (const auto& flow : held) provider->resumeFlow(flow, NEFilterNewFlowVerdict::drop());
        }
        // A port that is neither blocked by the rule nor held by the decision, so this connection
        // has to go through the queue and be allowed there.
        const int after = connectTo(AF_INET, SOCK_STREAM, closingPort);
        EXPECT_GE(after, 0) << "the queue goes on";
        if (after >= 0) close(after);
        EXPECT_TRUE(host->disable(platform::NEProviderStopReason::userInitiated));
    }
}

// A host in a process of its own, killed without a stop.
TEST(NetfilterFlowHostCrash, AfterAKillNewConnectionsFailWhenFailingClosedAndPassOtherwise) {
    for (bool failsClosed : {false, true}) {
        // A fresh process, not a fork: this one has threads by now.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t daemon = fork();
        if (daemon == 0) {
            dup2(ready[1], STDOUT_FILENO);
            // Runs this same program again; `main` sees the three arguments and goes to
            // `runDaemon` before it would make a namespace, so the daemon works in the network
            // namespace of this test.
            execl("/proc/self/exe", "daemon", "--daemon", failsClosed ? "closed" : "open", nullptr);
            _exit(127);
        }
        // With the parent's copy of the writing end closed, a daemon that dies early ends the read
        // below with 0 instead of leaving it waiting.
        close(ready[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        // A '0' would mean that the daemon's settings were refused and no rules are in force.
        ASSERT_EQ(byte, '1');
        // SIGKILL can't be caught, so no cleanup runs: the rules stay in the kernel while the
        // queue loses its reader.
        kill(daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        close(ready[0]);

        // Whether the datagram left is settled when the send returns: the
        // queue takes or drops it on the sender's own path.
        const std::string leaving = "-A POSTROUTING -d 198.51.100.2/32 -p udp -m udp --dport 53";
        // POSTROUTING comes after OUTPUT, so this rule counts only datagrams that the host's rules
        // there let go on.
        ASSERT_EQ(run("iptables-nft -t mangle -A POSTROUTING -d 198.51.100.2/32 -p udp --dport 53"), 0);
        int udp = connectTo(AF_INET, SOCK_DGRAM, 53);
        ASSERT_GE(udp, 0);
        ASSERT_EQ(send(udp, "query", 5, 0), 5);
        if (failsClosed) {
            EXPECT_EQ(counted("iptables-nft-save", leaving), 0) << "nothing reads the queue and nothing may pass it";
        } else {
            EXPECT_EQ(counted("iptables-nft-save", leaving), 1);
            char buffer[64];
            // The answer shows that the way back is open as well.
            EXPECT_GT(recv(udp, buffer, sizeof buffer, 0), 0);
        }
        run("iptables-nft -t mangle -D POSTROUTING -d 198.51.100.2/32 -p udp --dport 53");
        close(udp);
        // The killed host couldn't remove its rules; left in place they would act on the next
        // round and on later tests.
        NetfilterRules::removeAll();
    }
}

// The daemon of the crash test: runs a host and writes "1" to standard output
// once its rules are in force, then waits to be killed.
int runDaemon(bool failsClosed) {
    auto host = NetfilterFlowHost::make(
        {.outboundQueue = 20,
         .inboundQueue = 21,
         .failsClosed = [failsClosed] { return failsClosed; },
         .owners = nullptr});
    auto provider = std::make_shared<TestProvider>();
    // Returns without writing, so the test reads the end of the pipe and fails there instead of
    // waiting.
    if (!host->enable([&] { return provider; })) return 1;
    // The host and the provider live on after this call, as the loop below doesn't return; the
    // answer may come at any time.
    host->apply(NEFilterSettings{{}, NEFilterAction::filterData}, [](std::optional<platform::NEFilterError> error) {
        char byte = error ? '0' : '1';
        (void)!write(STDOUT_FILENO, &byte, 1);
    });
    while (true) pause();
}

int main(int argc, char** argv) {
    // Handled before the namespace is made and before GoogleTest reads the arguments: a daemon in
    // a namespace of its own would put its rules where the test doesn't connect.
    if (argc == 3 && std::string(argv[1]) == "--daemon") return runDaemon(std::string(argv[2]) == "closed");
    testing::InitGoogleTest(&argc, argv);
    // The user is checked first, so without root `unshare` isn't even tried.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::puts("network namespaces are not allowed here");
        return 77;
    }
    // Comes after `unshare`, so the link to the servers starts from the new namespace and not from
    // the machine's own.
    if (!startPeer()) {
        std::puts("veth links to a second namespace are not allowed here");
        return 77;
    }
    return RUN_ALL_TESTS();
}
