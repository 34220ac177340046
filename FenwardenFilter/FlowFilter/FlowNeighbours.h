#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "FenwardenFilter/NetworkWatch/Lookups.h"
#include "FenwardenFilter/NetworkWatch/NetworkSignIn.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/ContentFilter/NEFilterSocketFlow.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class FilterAddOn;

// The services the flow filter asks about one flow, besides the filter state:
// routes and interfaces, program identities and lineage, learned names,
// local proxies, the captive-network sign-in, DNS lookups, the tunnel guard
// and the processes' sockets. The connection builder and the provider's
// verdict steps take them from here; `standard()` wires the shared services,
// tests replace any of them with a fake world.
//
// Each may be called from any thread, with no lock of the caller held; a
// service takes its own lock itself.
struct FlowNeighbours {
    // A socket of a process, as the tunnel guard's own-socket test reads it.
    struct Socket {
        bool udp = false;
        std::string localAddress;
        std::string remoteAddress;
        uint16_t remotePort = 0;

        bool operator==(const Socket&) const = default;
    };

    // Routes and interfaces; `fresh` asks the kernel again.
    std::function<std::optional<std::string>(const std::string& address, bool fresh)> interfaceOwning;
    std::function<std::optional<std::string>(const std::string& address, bool fresh)> routed;
    std::function<std::optional<std::string>(bool fresh)> defaultRoute;
    std::function<bool(const std::string& interface)> isRealNetwork;
    std::function<bool(const std::string& address)> hasRealHostRoute;

    // Programs: the identity a 32-byte token names, whether a program is the
    // system's own, this program's team and process, who holds tunnels, and
    // the launchers of a process.
    std::function<AppIdentity(platform::ByteSpan token)> identify;
    std::function<bool(const AppIdentity&)> isAppleSigned;
    std::function<std::optional<std::string>()> ownTeam;
    std::function<int32_t()> ownPID;
    std::function<bool(const AppIdentity&)> holdsTunnel;
    std::function<bool()> sandboxed;
    std::function<std::vector<Forebear>(int32_t pid, uint64_t version)> forebears;
    // What a decision where the packet is read can tell without reading a
    // file's contents or searching processes: the identity of a token's
    // process (`AppIdentity::fromTokenAtOnce`), whether `holdsTunnel` answers
    // an identity without looking at processes, and the remembered launchers
    // of a process instance; none or false where only reading can tell.
    std::function<std::optional<AppIdentity>(platform::ByteSpan token)> identityAtOnce;
    std::function<bool(const AppIdentity&)> tunnelHoldingKnown;
    std::function<std::optional<std::vector<Forebear>>(int32_t pid, uint64_t version)> rememberedForebears;
    // The add-on as the environment stores it (none before configuration).
    std::function<std::shared_ptr<FilterAddOn>()> configuredAddOn;

    // Names learned from DNS answers for an address.
    std::function<std::vector<std::string>(const std::string& address)> lookedUpNames;

    // Local proxies.
    std::function<std::optional<ProxyWatch::Found>(const std::optional<std::string>& ip,
                                                   const std::optional<std::string>& host,
                                                   const std::optional<std::string>& port)>
        findProxy;
    std::function<void(const std::optional<std::string>& host, const std::optional<std::string>& port)>
        noteSelfCheckFlow;
    std::function<std::optional<platform::Date>()> proxyClientAt;
    std::function<bool(bool tunnelDefault, platform::Date now)> udpRelayActive;
    // For the reader of proxy requests: the names this device's proxies are
    // reached under, a flow's holder noted, a UDP relay or bind asked for.
    std::function<std::set<std::string>()> proxyNames;
    std::function<void(const ProxyWatch::Holder& holder, platform::Date now)> noteProxyHolder;
    std::function<void(platform::Date now)> noteUDPRelay;

    // The captive-network sign-in a flow belongs to; `app` first, `program` second.
    std::function<std::optional<NetworkSignIn::Found>(const AppIdentity& app, const AppIdentity& program)> signIn;
    // The sign-in window's owner, when the process can be read whole.
    std::function<std::optional<TunnelGuard::Owner>(int32_t pid)> processOwner;

    // DNS lookups carried in flows: whether a flow is one under `policy`, the
    // program that asks, whether that program builds secure connections, and
    // whether the flow comes from the system's resolver.
    std::function<bool(const platform::NEFilterSocketFlow& flow, const Policy& policy)> isLookup;
    std::function<AppIdentity(const platform::NEFilterSocketFlow& flow)> asker;
    std::function<bool(const AppIdentity& asker)> isTunnelApp;
    std::function<bool(const platform::NEFilterSocketFlow& flow)> isSystemResolver;
    // The steps of one lookup's chunk (`Lookups`).
    std::function<Lookups::Asker(const platform::NEFilterSocketFlow& flow)> lookupAsker;
    std::function<std::optional<std::string>(platform::ByteSpan bytes, bool tcp)> lookupName;
    std::function<bool(const std::optional<std::string>& name, const std::optional<std::string>& server)>
        refusesDiscovery;
    std::function<Policy::Decision(const std::optional<std::string>& name, std::optional<Policy::Path> path,
                                   const Lookups::Asker& asker)>
        lookupDecision;
    std::function<bool(const std::optional<std::string>& name, const std::optional<std::string>& server,
                       std::optional<Policy::Path> path, const Lookups::Asker& asker)>
        lookupVerdict;
    std::function<void(platform::ByteSpan bytes, bool tcp, const platform::UUID& flow)> noteQuestion;
    std::function<void(platform::ByteSpan bytes, bool tcp, const platform::UUID& flow)> learnAnswer;

    // The tunnel guard: a flow into the tunnel, a flow closed by the filter,
    // and the tunnel interfaces' addresses (read under the guard's lock).
    std::function<TunnelGuard::Admission(const TunnelGuard::Opening&)> flowOpened;
    std::function<void(const platform::UUID& flow)> removeGuardedFlow;
    std::function<std::set<std::string>()> tunnelAddresses;
    // The system's interface addresses now, split into tunnels and real networks.
    std::function<TunnelGuard::Addresses()> interfaceAddresses;

    // The sockets a process holds.
    std::function<std::vector<Socket>(int32_t pid)> sockets;

    // The flows that wait for the user's answer (`AnswerWait::hold`).
    std::function<bool(const std::string& program, double since, std::function<bool()> waiting,
                       std::function<void()> settle)>
        holdForAnswer;

    static FlowNeighbours standard();
};

}  // namespace fenwarden
