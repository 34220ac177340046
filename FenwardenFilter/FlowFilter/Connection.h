#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/FlowFilter/FlowNeighbours.h"
#include "FenwardenFilter/NetworkWatch/NetworkSignIn.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Lineage/InheritedRule.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/ContentFilter/NEFilterSocketFlow.h"
#include "Platform/ContentFilter/NWHostEndpoint.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden {

class FilterState;

// The facts of one socket flow and the policy's decision on them. A plain
// value: built in one go, again whenever the flow is classified with more
// knowledge (a server name read from its first bytes, a proxy request's real
// target), then only copied and read, from any thread.
//
// Building one takes `FilterState.lock` at most three times, each around one
// look-up, and never holds two locks at once; routes come from the probes'
// caches. It never fails: a missing fact leaves its field absent or false.
class Connection {
public:
    // The real target of a request a program sent to a local proxy.
    struct Proxied {
        std::optional<std::string> host;
        std::optional<std::string> ip;
        std::string port;
        Policy::Path path = Policy::Path::tunnel;
        ProxyWatch::Found proxy;

        bool operator==(const Proxied&) const = default;
    };

    // An endpoint as text: the address (or name) and the decimal port.
    struct Endpoint {
        std::string host;
        std::string port;

        bool operator==(const Endpoint&) const = default;
    };

    // Where the builder reads what it does not find in the flow.
    struct Sources {
        FilterState& state;
        const FlowNeighbours& neighbours;
    };

    std::optional<std::string> host;  // lower case; none when empty
    std::optional<std::string> ip;    // none for an unspecified address or a name
    std::optional<std::string> port;
    bool udp = false;
    AppIdentity app;                  // the process that owns the socket
    std::optional<std::string> out;   // the interface the flow leaves by
    std::optional<std::string> local;
    bool canSniff = false;
    Policy::Decision decision = Policy::Decision::block();
    bool builder = false;       // may build the secure connection
    bool signal = false;        // can carry a tunnel, not of the own team
    bool asksWhenHeld = false;  // a block may wait for the user's answer
    bool nativeVPN = false;     // transport of the system's own VPN
    bool bypassing = false;     // bound to a real network while the routes lead into a tunnel
    std::optional<std::string> programKey;
    std::optional<Policy::Path> path;
    bool hiddenUnknown = false;
    bool hidden = false;
    bool denied = false;
    bool ownDenied = false;
    AppIdentity program;  // on whose behalf the flow runs
    std::vector<Forebear> forebears;
    std::optional<InheritedRule> inherited;
    std::optional<std::string> launchedBy;
    std::optional<NetworkSignIn::Found> signIn;
    std::optional<ProxyWatch::Found> proxy;
    bool throughProxy = false;
    bool dns = false;
    std::optional<Policy::ListMode> listMode;

    Connection() = default;
    // `host` is the name the caller knows for the server; `sniffed` that the
    // caller looked at the flow's bytes; `hidden` that those bytes hide the
    // server name; `proxied` the real target behind a local proxy.
    Connection(const platform::NEFilterSocketFlow& flow, const std::optional<std::string>& host, bool sniffed,
               bool hidden, const std::optional<Proxied>& proxied, const Sources& sources);

    // The host unless it is itself an address.
    std::optional<std::string> hostName() const;
    // The host to record carriers under: `hostName()`, but none for lookups.
    std::optional<std::string> carrierHost() const;

    static std::optional<Endpoint> endpointText(const std::optional<platform::NWHostEndpoint>& endpoint);
    static std::optional<Endpoint> remoteEndpointText(const platform::NEFilterSocketFlow& flow);
    static std::optional<Endpoint> localEndpointText(const platform::NEFilterSocketFlow& flow);
    // The flow's path now, with routes asked again when `fresh`.
    static std::optional<Policy::Path> pathOf(const platform::NEFilterSocketFlow& flow, bool fresh,
                                            const FlowNeighbours& neighbours);
    // The app's token when a system program opened the flow on its behalf.
    static std::optional<platform::Bytes> identities(const platform::NEFilterSocketFlow& flow,
                                                     const AppIdentity& process, bool dns,
                                                     const FlowNeighbours& neighbours);
    static std::vector<Forebear> forebearsOf(platform::ByteSpan token, const FlowNeighbours& neighbours);

private:
    struct Interfaces;
    void readIdentity(const Sources& sources);
    void readRoute(const Interfaces& routes, bool sniffed, const std::optional<Proxied>& proxied,
                   const FlowNeighbours& neighbours);
    void readTarget(const std::optional<std::string>& host, const std::string& remoteHost, bool sniffed,
                    const std::optional<Proxied>& proxied, const FlowNeighbours& neighbours);
    void readLineage(const Policy& policy, const std::optional<platform::Bytes>& token, const Sources& sources);
    void decide(const Policy& policy, const std::vector<std::string>& names, const FlowNeighbours& neighbours);
    std::vector<std::string> learnedNames(const Policy& policy, const FlowNeighbours& neighbours) const;
};

}  // namespace fenwarden
