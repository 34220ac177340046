// The decisions of `Policy` about one connection or one DNS lookup.

#include <algorithm>

#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Policy/ReverseZone.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

using Decision = Policy::Decision;
using Reason = Policy::Reason;

// Calling an empty std::function throws, hence the test first.
bool ask(const std::function<bool()>& question) { return question && question(); }

// Whether `entry` is `host` lower-cased; no allocation for an ASCII host.
bool equalsLowercased(std::string_view host, std::string_view entry) {
    // Must come before the size test: outside ASCII, lower-casing can change the number of bytes.
    if (!platform::text::isASCII(host)) return platform::text::lowercased(host) == entry;
    if (host.size() != entry.size()) return false;
    for (size_t index = 0; index < host.size(); ++index) {
        char c = host[index];
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (c != entry[index]) return false;
    }
    return true;
}

// The test for empty is essential: all_of is true for no names, so every connection without
// looked-up names would count as closed, or as listed in allow-list mode.
bool allIn(const SiteList& list, std::span<const std::string> names) {
    return !names.empty() && std::all_of(names.begin(), names.end(), [&](const std::string& name) {
        return list.contains(name);
    });
}

}  // namespace

// The looked-up names count for the connection only when its host is not a
// name that was (or will be) read from the flow itself, or when the flow hides
// its real name and the host is not one of them.
std::span<const std::string> Policy::namesBehind(const ConnectionFacts& facts) const {
    const std::span<const std::string> none;
    auto lookedUpHoldsHost = [&] {
        return std::any_of(facts.lookedUp.begin(), facts.lookedUp.end(),
                           [&](const std::string& name) { return equalsLowercased(*facts.host, name); });
    };
    // From here on the host is present, which `lookedUpHoldsHost` relies on when it dereferences
    // it.
    if (!facts.host) return facts.canSniff && !facts.hidden ? none : facts.lookedUp;
    if (facts.canSniff && !facts.hidden) return none;
    // A plain name speaks for itself. A host that is only an address says nothing about the site,
    // so the looked-up names stay in play.
    if (!facts.canSniff && !facts.hidden && !isAddress(*facts.host)) return none;
    // With a hidden name, host "a.example" and looked-up "b.example", the looked-up name is
    // returned; were "a.example" among them, the host alone would count.
    return lookedUpHoldsHost() ? none : facts.lookedUp;
}

bool Policy::isOwnServer(std::string_view host) const {
    return std::any_of(ownServers.begin(), ownServers.end(), [&](const std::string& server) {
        return host == server || (host.size() > server.size() && host.ends_with(server) &&
                                  host[host.size() - server.size() - 1] == '.');
    });
}

// Names behind an address must all be closed, since one address can serve several sites: with one
// closed and one open name it stays open. The host or the address alone is enough.
bool Policy::closes(std::optional<std::string_view> host, std::optional<std::string_view> ip,
                    std::span<const std::string> behind) const {
    if (closed->isEmpty()) return false;
    if (host && closed->contains(*host)) return true;
    if (ip && closed->containsIp(*ip)) return true;
    return allIn(*closed, behind);
}

// The order of the steps is the rule. Denial comes before the transport path, so a denied program
// is cut off there too; the transport path comes before the closed sites, which therefore do not
// stop the secure connection's own traffic; closed sites win over own servers and both lists.
// Observe and enforce get the same answer; only off is treated apart.
Decision Policy::decide(const ConnectionFacts& facts) const {
    if (mode == Mode::off) return Decision::allow(Reason::off);
    if (!listMode) return Decision::allow(Reason::unconfigured);
    // Local addresses are settled before the denial, so a denied program still reaches them,
    // except through a proxy on this machine, which could carry its traffic further.
    if (facts.ip && isLocal(*facts.ip)) {
        if (!facts.proxy) return Decision::allow(Reason::local);
        return facts.deniedApp ? Decision::block() : Decision::allow(Reason::proxy);
    }
    if (facts.deniedApp) return Decision::block();
    if (facts.path == Path::transport) return Decision::allow(Reason::transport);
    std::span<const std::string> behind = namesBehind(facts);
    if (auto closing = decideClosed(facts, behind)) return *closing;
    if (facts.host && allowServer && isOwnServer(*facts.host)) return Decision::allow(Reason::server);
    return *listMode == ListMode::allowlist ? decideAllowList(facts, behind) : decideBlockList(facts, behind);
}

std::optional<Decision> Policy::decideClosed(const ConnectionFacts& facts, std::span<const std::string> behind) const {
    if (closed->isEmpty()) return std::nullopt;
    // For a lookup only the name server's address is tested here, and the missing host is not
    // waited for.
    if (facts.dns) {
        if (facts.ip && closed->containsIp(*facts.ip)) return Decision::block();
        return std::nullopt;
    }
    if (closes(facts.host, facts.ip, behind)) return Decision::block();
    // Waiting pays only when the closed list has names; its addresses have already been compared.
    if (!facts.host && facts.canSniff && closed->hasNames()) return Decision::wait();
    return std::nullopt;
}

// Listed sites pass on any path, so the lists come before the path. What is still open then leads
// to a wait: an unknown path may prove to be the tunnel, and a name still to be read may be
// listed. The callbacks come last, so they are asked only when nothing else has decided.
Decision Policy::decideAllowList(const ConnectionFacts& facts, std::span<const std::string> behind) const {
    if (facts.dns && !checkLookups) return Decision::allow(Reason::dns);
    if (facts.host && list->contains(*facts.host)) return Decision::allow(Reason::listed);
    if (facts.ip && list->containsIp(*facts.ip)) return Decision::allow(Reason::listed);
    if (allIn(*list, behind)) return Decision::allow(Reason::listed);
    // While the list waits, nothing is held or blocked from here on; the path only selects the
    // reason.
    if (listWaits) return Decision::allow(facts.path == Path::tunnel ? Reason::tunnel : Reason::unlisted);
    if (facts.path == Path::tunnel) return Decision::allow(Reason::tunnel);
    if (!facts.path) return Decision::wait();
    if (!facts.host && facts.canSniff) return Decision::wait();
    if (facts.ip && !facts.dns && facts.listedAt && facts.listedAt(*facts.ip)) return Decision::allow(Reason::shared);
    return ask(facts.signIn) ? Decision::allow(Reason::signIn) : Decision::block();
}

Decision Policy::decideBlockList(const ConnectionFacts& facts, std::span<const std::string> behind) const {
    if (facts.dns && !checkLookups) return Decision::allow(Reason::dns);
    // One listed name behind the address is enough here, while the allow list needs all of them.
    // With one listed and one unlisted name, either mode declines to treat the address as free to
    // go direct on those names alone.
    bool listed = (facts.host && blockList->contains(*facts.host)) || (facts.ip && blockList->containsIp(*facts.ip)) ||
                  std::any_of(behind.begin(), behind.end(),
                              [&](const std::string& name) { return blockList->contains(name); });
    if (listed) {
        if (!facts.path) return Decision::wait();
        switch (*facts.path) {
            case Path::tunnel: return Decision::allow(Reason::tunnel);
            case Path::transport: return Decision::allow(Reason::transport);
            case Path::direct: return Decision::block();
        }
    }
    if (!facts.host) {
        // Inside the tunnel the name would change nothing, so only a direct or still unknown path
        // waits for it.
        if (facts.canSniff && facts.path != Path::tunnel) return Decision::wait();
        if (facts.path == Path::direct && facts.quic) {
            // If the block list holds only addresses, the comparison above has already covered
            // them and the missing name does not matter.
            return blockList->hasNames() ? Decision::refuse() : Decision::allow(Reason::unlisted);
        }
    }
    // A hello that hides its name, to an address no lookup explains, may be
    // any site at all; only the sign-in is let through then.
    if (facts.hidden && facts.path == Path::direct && facts.lookedUp.empty() && blockList->hasNames()) {
        return ask(facts.signIn) ? Decision::allow(Reason::signIn) : Decision::block();
    }
    return Decision::allow(Reason::unlisted);
}

// The interface that owns the local address settles the path. Failing that, a sniffed flow goes by
// its route, then by the default route, and counts as direct if neither is known.
std::optional<Policy::Path> Policy::path(const Interfaces& interfaces) {
    const Path outside = interfaces.builder ? Path::transport : Path::direct;
    auto isTunnel = [&](std::string_view name) { return interfaces.isTunnel && interfaces.isTunnel(name); };
    if (interfaces.actual) return isTunnel(*interfaces.actual) ? Path::tunnel : outside;
    if (interfaces.sniffed) {
        auto chosen = interfaces.routed ? interfaces.routed : interfaces.defaultRoute;
        if (!chosen) return Path::direct;
        return isTunnel(*chosen) ? Path::tunnel : outside;
    }
    // Before sniffing, a route outside the tunnel is enough, but one into the tunnel leaves the
    // path open, and the decisions may then wait.
    if (!interfaces.routed || isTunnel(*interfaces.routed)) return std::nullopt;
    return outside;
}

// Gives nothing only when a list mode is set, lookups are checked, and the path is direct or
// unknown; such a lookup needs its name examined.
std::optional<Decision> Policy::freeLookup(std::optional<Path> path, bool builder) const {
    if (mode == Mode::off) return Decision::allow(Reason::off);
    if (!listMode) return Decision::allow(Reason::unconfigured);
    if (!checkLookups) return Decision::allow(Reason::dns);
    if (builder) return Decision::allow(Reason::transport);
    if (path == Path::tunnel) return Decision::allow(Reason::tunnel);
    if (path == Path::transport) return Decision::allow(Reason::transport);
    return std::nullopt;
}

Decision Policy::decideLookup(const LookupFacts& facts) const {
    // Off, unconfigured, unchecked lookups and the builder take precedence over the denial. The
    // tunnel does not, so this must run before `freeLookup`, which would let a denied program's
    // lookup through there. Local names are left to the steps below.
    bool deniedChecked = facts.deniedApp && mode != Mode::off && listMode && !facts.builder && checkLookups;
    if (deniedChecked && (!facts.name || !isLocalName(lookupName(*facts.name)))) return Decision::block();
    if (auto free = freeLookup(facts.path, facts.builder)) return *free;
    if (!listMode || !facts.path) return Decision::wait();
    if (facts.name) {
        // The normal form is a temporary that lasts until the call returns; the decision keeps no
        // view of it.
        if (auto decided = decideLookupName(lookupName(*facts.name), facts)) return *decided;
    } else if (*listMode == ListMode::blocklist) {
        return Decision::allow(Reason::unlisted);
    } else if (facts.alias) {
        return Decision::allow(Reason::listed);
    }
    return lastLookupStep(facts);
}

// Nothing when the allow list leaves the name to the last step.
std::optional<Decision> Policy::decideLookupName(std::string_view name, const LookupFacts& facts) const {
    if (isLocalName(name)) return Decision::allow(Reason::local);
    auto named = ReverseZone::namedAddress(name);
    if (named && isLocal(named->address)) return Decision::allow(Reason::local);
    if (allowServer && isOwnServer(name)) return Decision::allow(Reason::server);
    // A partial address serves the local test above, but only a complete one is compared with the
    // site lists.
    std::optional<std::string_view> complete;
    if (named && named->complete) complete = named->address;
    if (*listMode == ListMode::blocklist) {
        if (blockList->contains(name) || (complete && blockList->containsIp(*complete))) return Decision::block();
        return Decision::allow(Reason::unlisted);
    }
    if (list->contains(name) || facts.alias || (complete && list->containsIp(*complete))) {
        return Decision::allow(Reason::listed);
    }
    return std::nullopt;
}

// Reached only in allow-list mode, when neither the name nor an alias was listed. While the list
// waits, lookups pass as connections do in `decideAllowList`.
Decision Policy::lastLookupStep(const LookupFacts& facts) const {
    if (listWaits) return Decision::allow(Reason::unlisted);
    if (facts.path == Path::direct && ask(facts.signIn)) return Decision::allow(Reason::signIn);
    return Decision::block();
}

// In block-list mode a server whose address is listed is not taken as a lookup, so the flow to it
// has to be judged as a connection.
bool Policy::isLookup(std::string_view server, const std::function<bool()>& systemServer) const {
    if (!listMode) return true;
    if (*listMode == ListMode::blocklist) return !blockList->containsIp(server);
    return isLocal(server) || ask(systemServer);
}

// Does not look at the mode, unlike `inherits`: it can say yes while the filter is off, and
// `decide` and `decideLookup` then still allow.
bool Policy::isDeniedApp(const std::optional<std::string>& identifier, const std::optional<std::string>& bundle) const {
    if (deniedApps.empty() || !listMode) return false;
    return std::any_of(deniedApps.begin(), deniedApps.end(),
                       [&](const std::string& entry) { return fitsEither(identifier, bundle, entry); });
}

}  // namespace fenwarden
