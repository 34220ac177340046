#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Benchmarks/FenwardenRules/ListTextGenerator.h"
#include "FenwardenFilter/FilterState/BlockLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterState/StateFolder.h"
#include "FenwardenFilter/FlowFilter/AnswerWait.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/ClientScan.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/ContentFilter/AuditToken.h"
#include "Platform/ContentFilter/FakeFlowHost.h"
#include "Platform/Logging/LogSink.h"
#include "Platform/Time/Clock.h"
#include "Tests/FenwardenFilter/FlowFilter/QuietWorld.h"

namespace fenwarden::benchmarks {
namespace {

using Kind = platform::NEFilterNewFlowVerdict::Kind;

constexpr int32_t browserPID = 100;
constexpr size_t flowsKept = 4096;

class NullSink : public platform::LogSink {
public:
    void write(const platform::LogRecord&) override {}
};

// Answers from small tables, as the services' caches would once warm.
struct World {
    std::unordered_map<std::string, std::string> owners{{"10.8.0.2", "tun0"}, {"192.168.1.5", "eth0"}};
    std::unordered_map<std::string, std::vector<std::string>> names;
    std::unordered_map<int32_t, AppIdentity> processes;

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
        return world;
    }
};

FilterProvider::Neighbours quietNeighbours(std::shared_ptr<BlockLog> blockLog) {
    FilterProvider::Neighbours none;
    none.installNAT64Reader = [] {};
    none.nat64NetworkChanged = [] {};
    none.watchRoutes = [](TunnelGuard::Listeners) {};
    none.setNativeChanged = [](std::function<void()>) {};
    none.setProxyChanged = [](std::function<void()>) {};
    none.loadGuard = [] { return int64_t(0); };
    none.loadLineage = [] {};
    none.startClientScan = [] {};
    none.flushBlockLog = [] {};
    none.saveNames = [] {};
    none.saveGuard = [] {};
    none.saveLineage = [] {};
    none.guardFlowClosed = [](const platform::UUID&, platform::Date) { return false; };
    none.appendToBlockLog = [blockLog](const FilterEvent& event) { blockLog->append(event); };
    none.buildSystemRules = [](std::optional<int64_t>) { return SystemRules{}; };
    none.rulesApplied = [](bool) { return TunnelGuard::Outcome{}; };
    none.earliestLingering = [] { return std::optional<platform::Date>(); };
    none.startProxySelfCheck = [] {};
    return none;
}

// A filter in white-list mode with the benchmarks' million-domain list,
// enforcing, on a fake host that keeps no history.
class Filter {
public:
    Filter() {
        previousSink = platform::replaceLogSink(std::make_shared<NullSink>());
        const auto files = StateFolder::make(std::nullopt, platform::Logger("tech.tavrin.fenwarden", "filter"));
        blockLog = BlockLog::make(std::nullopt, files);
        FilterState::Neighbours services;
        services.addOn = [] { return std::shared_ptr<FilterAddOn>(); };
        services.answerWait = &AnswerWait::shared();
        services.tunnelGuard = &TunnelGuard::shared();
        services.tunnelOwners = &TunnelOwners::shared();
        services.clientScan = &ClientScan::shared();
        services.lookedUpNames = &LookedUpNames::shared();
        services.proxyWatch = &ProxyWatch::shared();
        services.blockLog = blockLog.get();
        services.defaultRoute = [](bool) { return std::optional<std::string>("eth0"); };
        services.isRealNetwork = [](const std::string& name) { return name == "eth0"; };
        services.primaryNativeVPN = [] { return std::optional<std::pair<std::string, std::string>>(); };
        services.ownTeam = [] { return std::optional<std::string>(); };
        services.ownerRuns = [](const TunnelGuard::Owner&) { return false; };
        state = std::make_shared<FilterState>(FilterEnvironment{"tech.tavrin.fenwarden", std::nullopt, {}, false, ""},
                                              platform::Clock::current(), files, services);
        FilterConfig config;
        config.mode = Policy::Mode::enforce;
        config.listMode = Policy::ListMode::allowlist;
        config.listText = benchmarkList().text;
        state->apply(config);
        state->decide("org.example.vpn", SecureConnectionApp::State::allowed);

        AppIdentity browser;
        browser.identifier = "org.example.browser";
        browser.path = "/opt/org.example.browser";
        browser.euid = 1000;
        world.processes[browserPID] = browser;

        host = platform::FakeFlowHost::make();
        host->enable([this] {
            provider = std::make_shared<FilterProvider>(*state, nullptr, platform::Logger("tech.tavrin.fenwarden", "filter"),
                                                        quietNeighbours(blockLog), world.neighbours());
            return provider;
        });
        host->settle();
    }
    ~Filter() {
        host->disable(platform::NEProviderStopReason::providerDisabled);
        platform::replaceLogSink(previousSink);
    }

    // Opens, closes and forgets one flow; answers the verdict's kind while
    // the host keeps history, else allow.
    Kind run(const platform::NEFilterSocketFlow::Facts& facts) {
        const auto flow = host->openSocketFlow(facts);
        host->close(flow);
        const auto verdicts = host->status(flow).newFlowVerdicts;
        host->forget(flow);
        return verdicts.empty() ? Kind::allow : verdicts.front().kind();
    }

    World world;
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
    facts.remoteEndpoint = platform::NWHostEndpoint{std::move(remote), "22"};
    if (local) facts.localEndpoint = platform::NWHostEndpoint{*local, "50000"};
    facts.remoteHostname = std::move(hostname);
    facts.sourceProcessAuditToken = platform::AuditToken::make(1000, browserPID, 1);
    return facts;
}

std::string address(const char* prefix, size_t index) {
    return prefix + std::to_string(index / 250 % 250 + 1) + "." + std::to_string(index % 250 + 1);
}

// Listed names, unlisted names into the tunnel, addresses with listed names
// behind them and local addresses, in turn.
std::vector<platform::NEFilterSocketFlow::Facts> allowedFlows(World& world) {
    const auto& domains = benchmarkList().domains;
    std::vector<platform::NEFilterSocketFlow::Facts> flows;
    for (size_t index = 0; index < flowsKept; ++index) {
        const std::string& domain = domains[(index * 7919) % domains.size()];
        switch (index % 4) {
            case 0: flows.push_back(tcpFlow(address("198.51.", index), "www." + domain)); break;
            case 1:
                flows.push_back(tcpFlow(address("10.20.", index), "host" + std::to_string(index) + ".not-listed",
                                        "10.8.0.2"));
                break;
            case 2: {
                const std::string remote = address("203.0.", index);
                world.names[remote] = {domain};
                flows.push_back(tcpFlow(remote, std::nullopt));
                break;
            }
            default: flows.push_back(tcpFlow("192.168.1.20", std::nullopt)); break;
        }
    }
    return flows;
}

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

}  // namespace
}  // namespace fenwarden::benchmarks
