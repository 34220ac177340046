#pragma once

// The compiled form of the user's rules: mode, list mode, the three site
// lists, the denied programs and their lineage rules, and a few switches; and
// the decisions it makes about one connection or one DNS lookup. A plain
// value: the filter state keeps the one in force and hands out copies, which
// share the site lists instead of copying them.

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Lineage/InheritedRule.h"
#include "FenwardenRules/SiteLists/SharedSiteList.h"

namespace fenwarden {

struct Policy {
    enum class Mode { off, observe, enforce };
    static constexpr std::array<Mode, 3> allModes{Mode::off, Mode::observe, Mode::enforce};

    enum class ListMode { allowlist, blocklist };
    static constexpr std::array<ListMode, 2> allListModes{ListMode::allowlist, ListMode::blocklist};

    // Why a connection is allowed, in this order.
    enum class Reason {
        off, local, dns, listed, tunnel, transport, unlisted, unconfigured, server, signIn, proxy, shared
    };

    // Where a flow goes: through the secure connection's tunnel; outside it,
    // carrying the secure connection itself; or directly past it.
    enum class Path { tunnel, transport, direct };

    struct Decision {
        enum class Verdict { allow, block, wait, refuse };

        Verdict verdict = Verdict::block;
        Reason reason = Reason::off;  // only for allow

        static Decision allow(Reason reason) { return {Verdict::allow, reason}; }
        static Decision block() { return {Verdict::block}; }
        // The verdict depends on a fact still open: the server name of a flow
        // whose first bytes can still be read, or the flow's path.
        static Decision wait() { return {Verdict::wait}; }
        // A QUIC flow in block-list mode whose server name cannot be learnt.
        static Decision refuse() { return {Verdict::refuse}; }

        bool operator==(const Decision& other) const {
            return verdict == other.verdict && (verdict != Verdict::allow || reason == other.reason);
        }
    };

    // The facts of one connection, as `decide` takes them.
    struct ConnectionFacts {
        std::optional<std::string_view> host;  // the server name, when known; may be an address
        std::optional<std::string_view> ip;    // the remote address
        std::optional<Path> path;              // absent while not found
        bool dns = false;                      // a DNS lookup sent to a name server
        bool canSniff = false;                 // the first bytes can still be read for a name
        bool quic = false;                     // UDP to port 443
        bool hidden = false;                   // the hello hides the real name behind `host`
        std::span<const std::string> lookedUp; // names DNS answers gave for the address
        bool deniedApp = false;                // denied, directly or by an inherited rule
        bool proxy = false;                    // goes to a proxy on this machine
        // Asked only when needed, at most once, on the caller's thread; an
        // empty function answers no. Capturing no more than two references
        // keeps a std::function from allocating.
        std::function<bool()> signIn;                       // the system's captive-network sign-in?
        std::function<bool(std::string_view ip)> listedAt;  // a listed site at this address?
    };

    // The facts of one DNS lookup seen in a flow, as `decideLookup` takes them.
    struct LookupFacts {
        std::optional<std::string_view> name;
        std::optional<Path> path;
        bool builder = false;    // the asking program builds the secure connection
        bool alias = false;      // the name was recently an alias in a DNS answer
        bool deniedApp = false;
        std::function<bool()> signIn;
    };

    // The interfaces of a flow, as `path` takes them.
    struct Interfaces {
        std::optional<std::string_view> actual;        // owns the flow's local address
        std::optional<std::string_view> routed;        // of the route to the remote address
        std::optional<std::string_view> defaultRoute;  // of the default route
        bool sniffed = false;
        bool builder = false;
        std::function<bool(std::string_view name)> isTunnel;
    };

    struct NetworkText {
        std::string_view address;
        int prefix;
    };

    // The networks the system filter rules treat as local.
    static constexpr std::array<NetworkText, 13> localNetworks{{
        {"10.0.0.0", 8}, {"172.16.0.0", 12}, {"192.168.0.0", 16}, {"127.0.0.0", 8}, {"169.254.0.0", 16},
        {"100.64.0.0", 10}, {"192.0.0.0", 29}, {"224.0.0.0", 4}, {"255.255.255.255", 32}, {"::1", 128},
        {"fe80::", 10}, {"fc00::", 7}, {"ff00::", 8},
    }};

    static constexpr std::array<std::string_view, 10> localNameSuffixes{
        "local", "localhost", "localdomain", "home.arpa", "resolver.arpa",
        "ipv4only.arpa", "internal", "lan", "home", "corp",
    };

    Mode mode = Mode::observe;
    std::optional<ListMode> listMode = ListMode::allowlist;  // absent: not configured yet
    SharedSiteList list;                                     // sites reached directly in allow-list mode
    bool listWaits = false;  // allow-list mode without an allowed program of the secure connection yet
    SharedSiteList blockList;             // sites reached only through the tunnel in block-list mode
    std::set<std::string> deniedApps;     // programs cut off completely
    SharedSiteList closed;                // sites cut off also through the tunnel
    bool checksRoutes = true;
    bool checkLookups = true;
    bool allowServer = false;
    std::vector<std::string> ownServers;  // host names of the product's own servers
    std::set<std::string> inheritDenied;  // denied entries that pass to launched programs
    std::map<std::string, std::set<std::string>> inheritDeniedExcept;  // per entry, programs it does not pass to

    Policy() = default;
    // Memberwise; `listWaits`, `inheritDenied` and `inheritDeniedExcept` keep
    // their defaults and are set afterwards.
    Policy(Mode mode, std::optional<ListMode> listMode, SharedSiteList list, SharedSiteList blockList,
           std::set<std::string> deniedApps, SharedSiteList closed, bool checksRoutes, bool checkLookups,
           bool allowServer, std::vector<std::string> ownServers);

    bool operator==(const Policy&) const = default;

    // ---- Text tests shared by the decisions --------------------------------

    // A local address (IPv4.isLocal or IPv6.isLocal); names are never local here.
    static bool isLocal(std::string_view text);
    static bool isAddress(std::string_view text);
    // The normal form of a looked-up name: lower case, no empty labels, no
    // leading service labels ("_dmarc._domainkey.example.com" → example.com).
    static std::string lookupName(std::string_view name);
    // The same without a copy: `name` itself when it already is in normal
    // form, as nearly every name is; else the form written into `spare`.
    static std::string_view lookupName(std::string_view name, std::string& spare);
    // A single-label name or one under a local name suffix; `name` in normal form.
    static bool isLocalName(std::string_view name);

    // ---- Decisions ---------------------------------------------------------

    Decision decide(const ConnectionFacts& facts) const;
    // Whether the "Always Blocked" sites close a connection: its host, its
    // address, or every one of the names behind the address.
    bool closes(std::optional<std::string_view> host, std::optional<std::string_view> ip,
                std::span<const std::string> behind) const;
    static std::optional<Path> path(const Interfaces& interfaces);
    Decision decideLookup(const LookupFacts& facts) const;
    // The decision of a lookup that needs no list, or nothing.
    std::optional<Decision> freeLookup(std::optional<Path> path, bool builder) const;
    // Whether a flow to this name server is decided as a lookup;
    // `systemServer` is asked only in allow-list mode for a public server.
    bool isLookup(std::string_view server, const std::function<bool()>& systemServer) const;
    bool isDeniedApp(const std::optional<std::string>& identifier, const std::optional<std::string>& bundle) const;

    // ---- Lineage -----------------------------------------------------------

    // The forebear's identifier or bundle equals the entry or begins with
    // the entry and "."; case counts.
    static bool fits(const Forebear& forebear, std::string_view entry);
    // Lineage rules are in force.
    bool inherits() const;
    // The rule a program inherits from its launchers (the direct one first):
    // the nearest launcher that fits an active entry not lifted by an
    // exception naming the program or a launcher in between.
    std::optional<InheritedRule> inheritedRule(const Forebear& program, std::span<const Forebear> forebears) const;

private:
    static bool fitsEither(const std::optional<std::string>& identifier, const std::optional<std::string>& bundle,
                           std::string_view entry);
    std::span<const std::string> namesBehind(const ConnectionFacts& facts) const;
    bool isOwnServer(std::string_view host) const;
    std::optional<Decision> decideClosed(const ConnectionFacts& facts, std::span<const std::string> behind) const;
    Decision decideAllowList(const ConnectionFacts& facts, std::span<const std::string> behind) const;
    Decision decideBlockList(const ConnectionFacts& facts, std::span<const std::string> behind) const;
    std::optional<Decision> decideLookupName(std::string_view name, const LookupFacts& facts) const;
    Decision lastLookupStep(const LookupFacts& facts) const;
    std::vector<std::string> activeEntries() const;
};

std::string_view toString(Policy::Mode mode);
std::optional<Policy::Mode> parseMode(std::string_view text);
std::string_view toString(Policy::ListMode listMode);
std::optional<Policy::ListMode> parseListMode(std::string_view text);
std::string_view toString(Policy::Reason reason);
std::optional<Policy::Reason> parseReason(std::string_view text);

// As their texts; reading another text throws the library's exception, which
// the platform JSON readers count as a faulty value.
void to_json(nlohmann::json& json, Policy::Mode mode);
void from_json(const nlohmann::json& json, Policy::Mode& mode);
void to_json(nlohmann::json& json, Policy::ListMode listMode);
void from_json(const nlohmann::json& json, Policy::ListMode& listMode);
void to_json(nlohmann::ordered_json& json, Policy::Mode mode);
void to_json(nlohmann::ordered_json& json, Policy::ListMode listMode);

}  // namespace fenwarden
