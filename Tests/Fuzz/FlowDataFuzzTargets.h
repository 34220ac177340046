/*
 * Builds a filter with a fixed policy and stubbed surroundings once, then replays each input
 * against it. A run opens four new flows, cuts the input into records, sends each to the
 * provider's matching callback and checks the verdict. The state and the provider live on between
 * runs, so a run completes its flows before it returns. The stubs tell the flows apart by port and
 * process number, so the tables in facts and the conditions in world must change together.
 */
#pragma once

// The provider's data callbacks driven as a careless host might: arbitrary
// chunks at arbitrary offsets, outbound and inbound, and completions, for a
// flow to a local proxy, a TCP lookup, a client flow being learned and a
// nameless flow peeked for its name. Every verdict must be sound: a peek of
// at least one byte and a pass that a 64-bit signed count holds.
//
// Input: records of a selector byte (bits 0-1 the flow, bits 2-3 the call:
// outbound twice, completion, inbound), an 8-byte offset, a 2-byte length
// and that many bytes (fewer at the end of the input).

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FilterBase/StateFolder.h"
#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Time/Clock.h"
#include "Tests/FenwardenFilter/FlowFilter/QuietWorld.h"

namespace flowdatafuzz {

using namespace fenwarden;

class FlowDataWorld {
public:
    explicit FlowDataWorld(platform::Clock& clock) {
        const platform::Logger logger("tech.tavrin.fenwarden", "filter");
        const auto files = StateFolder::make(std::nullopt, logger);
        blockLog = BlockLog::make(std::nullopt, files);
        state = std::make_shared<FilterState>(FilterEnvironment{"tech.tavrin.fenwarden", std::nullopt, {}, false, ""},
                                              clock, files, services.neighbours(blockLog.get(), "tun0"));
        FilterConfig config;
        config.mode = Policy::Mode::enforce;
        config.listMode = Policy::ListMode::blocklist;
        config.blockText = "blocked.example";
        state->apply(config);
        // The same identifier that world gives to process 500, so flow 2 comes from an allowed VPN
        // client.
        state->decide("org.example.vpn", SecureConnectionApp::State::allowed);
        // The callback holds its own share of the log, which keeps the log alive as long as the
        // callback.
        const auto append = [log = blockLog](const FilterEvent& event) { log->append(event); };
        provider = std::make_shared<FilterProvider>(*state, nullptr, logger, fenwarden::testing::quietServices(append), world());
    }

    bool run(platform::ByteSpan input) {
        std::array<std::shared_ptr<platform::NEFilterSocketFlow>, 4> flows;
        for (size_t kind = 0; kind < flows.size(); ++kind) {
            flows[kind] = std::make_shared<platform::NEFilterSocketFlow>(facts(kind));
            provider->handleNewFlow(flows[kind]);
        }
        bool sound = true;
        // A record's header takes 1 + 8 + 2 = 11 bytes; a shorter rest is ignored.
        while (input.size() >= 11) {
            const uint8_t selector = input[0];
            uint64_t offset = 0;
            // The offset is read with its highest byte first, so eight bytes ending in 1, 0 give
            // 256. Every 64-bit value is possible, including those beyond a signed count.
            for (size_t index = 1; index < 9; ++index) offset = offset << 8 | input[index];
            // Cut to what is left, so both subspan calls stay in range: a stated length of 300
            // with 20 bytes remaining gives 9.
            const size_t length = std::min<size_t>(size_t(input[9]) << 8 | input[10], input.size() - 11);
            const auto bytes = input.subspan(11, length);
            input = input.subspan(11 + length);
            const auto& flow = flows[selector & 3];
            // The shift binds before the mask. Selector 13, binary 1101, means flow 1 and call 3,
            // inbound data.
            switch (selector >> 2 & 3) {
                // The provider's call stands before && so that it still runs once a verdict has
                // failed; the other way round, short-circuiting would skip it.
                case 2: sound = isSound(provider->handleOutboundDataComplete(flow)) && sound; break;
                case 3: sound = isSound(provider->handleInboundData(flow, offset, bytes)) && sound; break;
                default: sound = isSound(provider->handleOutboundData(flow, offset, bytes)) && sound; break;
            }
        }
        // Ends flows the input left unfinished; these last verdicts are not checked.
        for (const auto& flow : flows) provider->handleOutboundDataComplete(flow);
        return sound;
    }

private:
    static bool isSound(const platform::NEFilterDataVerdict& verdict) {
        // Only a verdict that passes and peeks has its byte counts checked.
        if (verdict.kind() != platform::NEFilterDataVerdict::Kind::passAndPeek) return true;
        constexpr auto most = static_cast<size_t>(std::numeric_limits<int64_t>::max());
        return verdict.peekBytes() > 0 && verdict.passBytes() <= most;
    }

    // A proxy flow, a TCP lookup, the VPN client's flow and a nameless flow.
    static platform::NEFilterSocketFlow::Facts facts(size_t kind) {
        // Both tables are indexed by the flow's kind. Port 3128 is what findProxy answers to and
        // port 53 what isLookup does, while the last two flows share port 443 and differ by
        // process.
        static constexpr std::array<const char*, 4> remotes{"192.0.2.80", "192.0.2.53", "192.0.2.30", "192.0.2.40"};
        static constexpr std::array<const char*, 4> ports{"3128", "53", "443", "443"};
        platform::NEFilterSocketFlow::Facts flow;
        flow.socketFamily = AF_INET;
        flow.socketType = SOCK_STREAM;
        flow.socketProtocol = IPPROTO_TCP;
        flow.remoteEndpoint = platform::NWHostEndpoint{remotes[kind], ports[kind]};
        flow.localEndpoint = platform::NWHostEndpoint{"192.168.1.5", "50000"};
        flow.sourceProcessAuditToken = platform::AuditToken::make(0, kind == 2 ? 500 : 100, 1);
        return flow;
    }

    static FlowNeighbours world() {
        FlowNeighbours world = fenwarden::testing::quietWorld();
        // The local address belongs to eth0 and every destination is routed there, while the
        // default route is tun0. The flows thus pass beside the tunnel.
        world.interfaceOwning = [](const std::string& address, bool) {
            return address == "192.168.1.5" ? std::optional<std::string>("eth0") : std::nullopt;
        };
        world.routed = [](const std::string&, bool) { return std::optional<std::string>("eth0"); };
        world.defaultRoute = [](bool) { return std::optional<std::string>("tun0"); };
        world.isRealNetwork = [](const std::string& name) { return name == "eth0"; };
        world.identify = [](platform::ByteSpan token) {
            AppIdentity identity;
            identity.pid = platform::AuditToken::processID(token);
            identity.identifier = identity.pid == 500 ? "org.example.vpn" : "org.example.browser";
            identity.path = "/opt/" + *identity.identifier;
            // Process 500 runs as root and is the tunnel's provider; the other flows share an
            // ordinary user's browser.
            identity.euid = identity.pid == 500 ? 0u : 1000u;
            identity.isTunnelProvider = identity.pid == 500;
            return identity;
        };
        world.holdsTunnel = [](const AppIdentity& identity) { return identity.isTunnelProvider; };
        world.findProxy = [](const std::optional<std::string>& ip, const std::optional<std::string>&,
                             const std::optional<std::string>& port) -> std::optional<ProxyWatch::Found> {
            if (port != "3128" || !ip) return std::nullopt;
            return ProxyWatch::Found{{*ip, "3128"}, {ProxyWatch::Holder::Kind::program, "org.example.proxy"}};
        };
        world.isLookup = [](const platform::NEFilterSocketFlow& flow, const Policy&) {
            return flow.remoteEndpoint() && flow.remoteEndpoint()->port == "53";
        };
        world.lookupName = Lookups::name;
        return world;
    }

    // Members are destroyed in reverse order, so the provider goes before the state it was built
    // from, and the state before the log and services.
    fenwarden::testing::QuietStateServices services;
    std::shared_ptr<BlockLog> blockLog;
    std::shared_ptr<FilterState> state;
    std::shared_ptr<FilterProvider> provider;
};

}  // namespace flowdatafuzz
