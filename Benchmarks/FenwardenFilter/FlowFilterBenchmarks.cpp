/*
 * Measures what the filter spends on a flow: opening one that is allowed or dropped, naming one by
 * its hello, carrying a look-up over UDP, and gating one more byte of a kept flow. Each benchmark
 * builds a Filter, which joins a FilterState with a generated list, a FilterProvider and a fake
 * host, while World's tables answer the provider's questions about interfaces, programs and names.
 * Flows go through the host to the provider, except in the last benchmark, which calls the
 * provider itself. Where the host is used, an untimed pass checks the outcome before the host is
 * set quiet and the timed loop starts.
 */
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "BuildPaths.h"
#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "FenwardenFilter/FilterState/AnswerWait.h"
#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/Logging/LogSink.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Time/Clock.h"
#include "Support/Platform/FakeFlowHost.h"
#include "Tests/FenwardenFilter/FlowFilter/QuietWorld.h"

namespace fenwarden::benchmarks {
namespace {

using Kind = platform::NEFilterNewFlowVerdict::Kind;

// The process id in the token of each flow made by tcpFlow; Filter enters its one known program
// under the same id, so identify finds it.
constexpr int32_t browserPID = 100;
constexpr size_t flowsKept = 4096;

// Drops each record, so that writing log output does not enter the times.
class NullSink : public platform::LogSink {
public:
    void write(const platform::LogRecord&) override {}
};

// Answers from small tables, as the services' caches would once warm.
struct World {
    std::unordered_map<std::string, std::string> owners{{"10.8.0.2", "tun0"}, {"192.168.1.5", "eth0"}};
    std::unordered_map<std::string, std::vector<std::string>> names;
    std::unordered_map<int32_t, AppIdentity> processes;

    // The functions returned here hold a pointer to this World, so it must stay in place and
    // outlive them. They read the tables when called, which lets allowedFlows add names after the
    // provider was made.
    FlowNeighbours neighbours() const {
        FlowNeighbours world = testing::quietWorld();
        const auto find = [](const auto& table, const auto& key) {
            const auto found = table.find(key);
            return found == table.end() ? std::nullopt : std::optional(found->second);
        };
        world.interfaceOwning = [this, find](const std::string& address, bool) { return find(owners, address); };
        world.routed = [](const std::string& address, bool) {
            return std::optional<std::string>(address.starts_with("10.") ? "tun0" : "eth0");
        };
        world.defaultRoute = [](bool) { return std::optional<std::string>("eth0"); };
        world.isRealNetwork = [](const std::string& name) { return name == "eth0"; };
        // A token without a readable process id, or with an unknown one, gives an empty identity
        // rather than a failure; the id, if there is one, is filled in either way.
        world.identify = [this, find](platform::ByteSpan token) {
            const auto pid = platform::AuditToken::processID(token);
            AppIdentity identity = pid ? find(processes, *pid).value_or(AppIdentity{}) : AppIdentity{};
            identity.pid = pid;
            return identity;
        };
        world.ownPID = [] { return int32_t(4242); };
        world.lookedUpNames = [this, find](const std::string& address) {
            return find(names, address).value_or(std::vector<std::string>());
        };
        world.isLookup = [](const platform::NEFilterSocketFlow& flow, const Policy&) {
            return flow.remoteEndpoint() && flow.remoteEndpoint()->port == "53";
        };
        world.lookupName = fenwarden::Lookups::name;
        // Allows a look-up whatever its name, path or asker, so the outcome does not depend on the
        // million-domain list.
        world.lookupDecision = [](const std::optional<std::string>&, std::optional<Policy::Path>,
                                  const fenwarden::Lookups::Asker&) { return Policy::Decision::allow(Policy::Reason::unlisted); };
        return world;
    }
};

// A filter enforcing the benchmarks' million-domain list (the white list
// unless told), on a fake host that keeps no history.
class Filter {
public:
    explicit Filter(Policy::ListMode listMode = Policy::ListMode::allowlist,
                    std::shared_ptr<FilterAddOn> addOn = nullptr) {
        // Replaced before the state and the provider are made, so that what they log while
        // starting is dropped too; the destructor puts the previous sink back.
        previousSink = platform::replaceLogSink(std::make_shared<NullSink>());
        const auto files = StateFolder::make(std::nullopt, platform::Logger("tech.tavrin.fenwarden", "filter"));
        blockLog = BlockLog::make(std::nullopt, files);
        state = std::make_shared<FilterState>(FilterEnvironment{"tech.tavrin.fenwarden", std::nullopt, {}, false, ""},
                                              platform::Clock::current(), files,
                                              services.neighbours(blockLog.get(), "eth0"));
        // The one generated text becomes the allow list or the block list, depending on the mode.
        // With the allow list enforced, a name outside it is dropped, which newFlowBlocked relies
        // on.
        FilterConfig config;
        config.mode = Policy::Mode::enforce;
        config.listMode = listMode;
        (listMode == Policy::ListMode::allowlist ? config.listText : config.blockText) = benchmarkList().text;
        state->apply(config);
        state->decide("org.example.vpn", SecureConnectionApp::State::allowed);

        AppIdentity browser;
        browser.identifier = "org.example.browser";
        browser.path = "/opt/org.example.browser";
        browser.euid = 1000;
        world.processes[browserPID] = browser;

        host = platform::FakeFlowHost::make();
        // The provider is made inside this callback, so the member is set only once the host has
        // called it; keptFlowStep later uses that member directly. The provider gets the state by
        // reference and functions pointing into `world`, which ties it to this Filter object.
        host->enable([this, addOn] {
            const auto append = [log = blockLog](const FilterEvent& event) { log->append(event); };
            provider = std::make_shared<FilterProvider>(*state, addOn, platform::Logger("tech.tavrin.fenwarden", "filter"),
                                                        testing::quietServices(append), world.neighbours());
            return provider;
        });
        host->settle();
    }
    ~Filter() {
        // The host is stopped while the silent sink is still in place, so that whatever the stop
        // logs is dropped as well.
        host->disable(platform::NEProviderStopReason::providerDisabled);
        platform::replaceLogSink(previousSink);
        // The start's completion waits on the main queue, which runs only once
        // a later benchmark starts its loop, and the state must outlive it.
        platform::DispatchQueue::main().async([state = state] {});
    }

    // Opens, closes and forgets one flow; answers the verdict's kind while
    // the host keeps history, else allow.
    Kind run(const platform::NEFilterSocketFlow::Facts& facts) {
        const auto flow = host->openSocketFlow(facts);
        host->close(flow);
        // Read before the flow is forgotten. Once the host is quiet the list is empty and the
        // answer is allow even for a dropped flow, so only the checking pass in runFlows may use
        // it.
        const auto verdicts = host->status(flow).newFlowVerdicts;
        host->forget(flow);
        return verdicts.empty() ? Kind::allow : verdicts.front().kind();
    }

    // The order of the members matters: they are destroyed from the last to the first, so the
    // provider and the host go before the state, and `world`, which the provider's functions point
    // into, goes last.
    World world;
    testing::QuietStateServices services;
    std::shared_ptr<platform::LogSink> previousSink;
    std::shared_ptr<BlockLog> blockLog;
    std::shared_ptr<FilterState> state;
    std::shared_ptr<platform::FakeFlowHost> host;
    std::shared_ptr<FilterProvider> provider;
};

platform::NEFilterSocketFlow::Facts tcpFlow(std::string remote, std::optional<std::string> hostname,
                                            std::optional<std::string> local = std::nullopt) {
    platform::NEFilterSocketFlow::Facts facts;
    facts.socketFamily = AF_INET;
    facts.socketType = SOCK_STREAM;
    facts.socketProtocol = IPPROTO_TCP;
    // Port 22 is only the default; the benchmarks for hellos, look-ups and kept flows overwrite it
    // with 443 or 53 afterwards.
    facts.remoteEndpoint = platform::NWHostEndpoint{std::move(remote), "22"};
    if (local) facts.localEndpoint = platform::NWHostEndpoint{*local, "50000"};
    facts.remoteHostname = std::move(hostname);
    facts.sourceProcessAuditToken = platform::AuditToken::make(1000, browserPID, 1);
    return facts;
}

// Completes a prefix of two octets, such as "198.51.", with two numbers from 1 to 250. Index 300
// gives 300 / 250 + 1 = 2 and 300 % 250 + 1 = 51, so 198.51.2.51. Addresses repeat only after
// 62,500 indices, well above the numbers used here.
std::string address(const char* prefix, size_t index) {
    return prefix + std::to_string(index / 250 % 250 + 1) + "." + std::to_string(index % 250 + 1);
}

// Listed names, unlisted names into the tunnel, addresses with listed names
// behind them and local addresses, in turn.
std::vector<platform::NEFilterSocketFlow::Facts> allowedFlows(World& world) {
    const auto& domains = benchmarkList().domains;
    std::vector<platform::NEFilterSocketFlow::Facts> flows;
    for (size_t index = 0; index < flowsKept; ++index) {
        // The stride spreads the picks over the whole list instead of taking neighbours. In a list
        // of 1,000,000 domains, index 200 gives 1,583,800, which wraps to 583,800.
        const std::string& domain = domains[(index * 7919) % domains.size()];
        // As flowsKept is a multiple of four, each of the four kinds gets 1,024 flows.
        switch (index % 4) {
            case 0: flows.push_back(tcpFlow(address("198.51.", index), "www." + domain)); break;
            case 1:
                flows.push_back(tcpFlow(address("10.20.", index), "host" + std::to_string(index) + ".not-listed",
                                        "10.8.0.2"));
                break;
            case 2: {
                const std::string remote = address("203.0.", index);
                // The flow itself carries no host name, so this entry is what links its address to
                // a listed domain. `world` must be the one inside the Filter that runs the flows,
                // or the provider would not see it.
                world.names[remote] = {domain};
                flows.push_back(tcpFlow(remote, std::nullopt));
                break;
            }
            default: flows.push_back(tcpFlow("192.168.1.20", std::nullopt)); break;
        }
    }
    return flows;
}

// Like the tunnel flows of allowedFlows these have unlisted names, but their addresses are routed
// to eth0, so the enforced allow list drops them.
std::vector<platform::NEFilterSocketFlow::Facts> blockedFlows() {
    std::vector<platform::NEFilterSocketFlow::Facts> flows;
    for (size_t index = 0; index < flowsKept; ++index) {
        flows.push_back(tcpFlow(address("198.51.", index), "host" + std::to_string(index) + ".not-listed"));
    }
    return flows;
}

void runFlows(benchmark::State& state, Filter& filter, const std::vector<platform::NEFilterSocketFlow::Facts>& flows,
              Kind expected) {
    for (const auto& facts : flows) {
        if (filter.run(facts) != expected) {
            state.SkipWithError("a flow was not decided as expected");
            return;
        }
    }
    // Must follow the checking pass: without the host's history run answers allow for each flow,
    // and the check for dropped flows would fail.
    filter.host->setQuiet(true);
    size_t index = 0;
    for (auto _ : state) {
        filter.run(flows[index]);
        index = (index + 1) % flows.size();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void newFlowAllowed(benchmark::State& state) {
    Filter filter;
    const auto flows = allowedFlows(filter.world);
    runFlows(state, filter, flows, Kind::allow);
}
BENCHMARK(newFlowAllowed)->Name("FlowFilter/NewFlowAllowed");

void newFlowBlocked(benchmark::State& state) {
    Filter filter;
    runFlows(state, filter, blockedFlows(), Kind::drop);
}
BENCHMARK(newFlowBlocked)->Name("FlowFilter/NewFlowBlocked");

// Reads the file as raw bytes; one that cannot be opened gives an empty result and no error.
platform::Bytes fixture(const std::string& relative) {
    std::ifstream file(std::string(FENWARDEN_FIXTURES_DIR) + "/" + relative, std::ios::binary);
    return platform::Bytes(std::istreambuf_iterator<char>(file), {});
}

// Opens a flow, sends its outbound bytes and its inbound ones, closes and
// forgets it; answers whether all its outbound bytes went on.
bool exchange(Filter& filter, const platform::NEFilterSocketFlow::Facts& facts, const platform::Bytes& outbound,
              const platform::Bytes& inbound) {
    const auto flow = filter.host->openSocketFlow(facts);
    filter.host->sendOutbound(flow, outbound);
    if (!inbound.empty()) filter.host->receiveInbound(flow, inbound);
    // Taken before the flow is closed and forgotten. The comparison is with the whole outbound
    // data, so bytes held back or passed in part count as a failure.
    const bool passed = filter.host->status(flow).outboundPassed == outbound;
    filter.host->close(flow);
    filter.host->forget(flow);
    return passed;
}

void runExchanges(benchmark::State& state, Filter& filter, const platform::NEFilterSocketFlow::Facts& facts,
                  const platform::Bytes& outbound, const platform::Bytes& inbound) {
    if (!exchange(filter, facts, outbound, inbound)) {
        state.SkipWithError("the flow's bytes did not pass");
        return;
    }
    filter.host->setQuiet(true);
    for (auto _ : state) exchange(filter, facts, outbound, inbound);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// A flow to port 443 opened by address: peeked, named by its hello, allowed.
void nameFromHello(benchmark::State& state) {
    Filter filter(Policy::ListMode::blocklist);
    // The local address is the one World assigns to eth0, so the flow has an owner on the real
    // network, and with no host name given the name has to come from the hello.
    auto facts = tcpFlow("198.51.100.7", std::nullopt, "192.168.1.5");
    facts.remoteEndpoint->port = "443";
    runExchanges(state, filter, facts, fixture("WireSeeds/HostSniffer/client-hello-517.bin"), {});
}
BENCHMARK(nameFromHello)->Name("FlowFilter/NameFromHello");

// A new UDP flow to a name server: one question read and passed, one answer read.
void lookupUDP(benchmark::State& state) {
    Filter filter(Policy::ListMode::blocklist);
    auto facts = tcpFlow("192.0.2.53", std::nullopt);
    facts.socketType = SOCK_DGRAM;
    facts.socketProtocol = IPPROTO_UDP;
    // Port 53 alone is what World's isLookup goes by.
    facts.remoteEndpoint->port = "53";
    const platform::Bytes question{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p',
                                   'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
    // The answer keeps the question's identifier and name, and changes only the two flag bytes of
    // the header, which mark it as a response. It carries no address records.
    platform::Bytes answer = question;
    answer[2] = 0x81;
    answer[3] = 0x80;
    runExchanges(state, filter, facts, question, answer);
}
BENCHMARK(lookupUDP)->Name("FlowFilter/LookupUDP");

// Every watched site's exit meets its condition, both ways.
class MetExits : public FilterAddOn {
public:
    bool watchesSites() const override { return true; }
    // Takes the first name, so the list must not be empty.
    std::optional<SiteExit> siteExit(const std::vector<std::string>& names, const std::optional<std::string>&) override {
        return SiteExit{names.front(), SiteExit::Verdict::met(), SiteExit::Verdict::met()};
    }
};

// One step of a kept site flow: a byte just past its last pass, gated again
// and passed on. The table holds 8192 such flows, as many as it keeps. The
// data callback is called directly: a host would carry every passed byte.
void keptFlowStep(benchmark::State& state) {
    Filter filter(Policy::ListMode::blocklist, std::make_shared<MetExits>());
    const platform::Bytes hello = fixture("WireSeeds/HostSniffer/client-hello-517.bin");
    constexpr size_t keptMost = FilterProvider::longTableMost;
    std::vector<std::shared_ptr<platform::NEFilterSocketFlow>> flows;
    std::vector<uint64_t> nextStep;
    for (size_t index = 0; index < keptMost; ++index) {
        auto facts = tcpFlow(address("198.51.", index), std::nullopt, "192.168.1.5");
        facts.remoteEndpoint->port = "443";
        const auto flow = std::make_shared<platform::NEFilterSocketFlow>(facts);
        filter.provider->handleNewFlow(flow);
        // The first data starts at offset 0, and the number of bytes it passes is where the flow's
        // next data begins: were 517 bytes passed, the first timed step would use offset 517. A
        // verdict other than passAndPeek means the provider would not look at later bytes, leaving
        // nothing to time.
        const auto kept = filter.provider->handleOutboundData(flow, 0, hello);
        if (kept.kind() != platform::NEFilterDataVerdict::Kind::passAndPeek) {
            state.SkipWithError("a flow was not kept");
            return;
        }
        flows.push_back(flow);
        nextStep.push_back(kept.passBytes());
    }
    const platform::Bytes byte{0x17};
    size_t index = 0;
    for (auto _ : state) {
        const auto step = filter.provider->handleOutboundData(flows[index], nextStep[index], byte);
        // Each flow has its own offset, moved on by what was just passed, so that the next byte
        // again lies right behind the last pass. Taking the flows in turn makes the steps range
        // over the full table instead of one entry.
        nextStep[index] += step.passBytes();
        index = (index + 1) % keptMost;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(keptFlowStep)->Name("FlowFilter/KeptFlowStep");

}  // namespace
}  // namespace fenwarden::benchmarks
