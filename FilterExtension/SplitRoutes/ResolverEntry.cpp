/*
 * Keeps one resolver entry that sends the names of an allowlist to the name servers of the network
 * underneath the tunnel. A pass calls planResolverLocked, which picks domains and servers and
 * hands them to setResolverLocked; that compares them with the tables, writes the store and notes
 * the same change for resolved. The tables hold what was last accepted and are emptied on a
 * refusal, so the next pass that wants the entry writes it again. The alias helpers at the end
 * choose extra domains that DNS tied to listed names.
 */
#include <algorithm>
#include <cerrno>
#include <set>

#include "FilterExtension/SplitRoutes/ResolvedLink.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"

namespace fenwarden {
namespace {

// Second-level labels under which a two-letter country code sells names.
const std::set<std::string_view> countrySecondLevels = {"ac",  "co",  "com", "edu", "gov", "go",  "ltd", "mil",
                                                        "ne",  "net", "nic", "or",  "org", "plc", "sch"};

// Empty labels are dropped, so a trailing dot makes no difference: "example.com." gives "example"
// and "com". The views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> labels(std::string_view name) {
    std::vector<std::string_view> found;
    while (!name.empty()) {
        const size_t dot = name.find('.');
        const auto label = name.substr(0, dot);
        if (!label.empty()) found.push_back(label);
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    return found;
}

// True for an empty `given`, so a change that only takes items away still counts as held.
bool holdsAll(const std::set<std::string>& held, const std::vector<std::string>& given) {
    return std::all_of(given.begin(), given.end(), [&](const std::string& item) { return held.contains(item); });
}

}  // namespace

// MARK: What a pass wants

std::pair<int64_t, bool> SplitRoutes::planResolverLocked(const Plan& plan, const FilterConfig::LeadingNames& names,
                                                         Uptime now) {
    // In blocklist mode, or while a DNS proxy runs, no entry may stay, and the count of names left
    // out is reported as zero.
    if (plan.mode != Policy::ListMode::allowlist || neighbours.dnsProxyRunning()) {
        removeResolverLocked();
        return {0, false};
    }
    const std::vector<std::string>& listed = names.names;
    const int64_t leftOut = names.leftOut;
    std::vector<std::string> domains = listed;
    // Aliases get only the room the listed names leave. With a limit of 100 and 98 names listed
    // that is two at most; once the list fills the limit the argument drops below one and none is
    // added.
    for (auto& alias : aliasDomainsLocked(int64_t(matchDomainLimit) - int64_t(listed.size()), plan, now)) {
        domains.push_back(std::move(alias));
    }
    const Network& network = plan.network;
    std::vector<std::string> candidates = network.servers(plan.global);
    std::erase_if(candidates, [&](const std::string& server) { return plan.global.contains(server); });

    bool flushing = false;
    // With a tunnel, the servers that are not also global ones are used. Without one, the
    // network's own name servers keep the entry in place, and no flush is asked for.
    if (!plan.tunnels.empty() && !candidates.empty()) {
        flushing = setResolverLocked(network.index, domains, candidates, listed, true);
    } else if (plan.tunnels.empty() && !network.nameServers.empty()) {
        flushing = setResolverLocked(network.index, domains, network.nameServers, listed, false);
    } else {
        // There are no usable servers to write. The entry stays while each server in it is still
        // known for this network; a single unknown one removes it. `known` is then cut to the
        // servers already written, so here only a newly listed name can cause a flush.
        std::vector<std::string> known = network.nameServers;
        known.insert(known.end(), network.givenServers.begin(), network.givenServers.end());
        const std::set<std::string> knownSet(known.begin(), known.end());
        const auto& written = tables.resolverServers;
        if (!written.empty() && std::all_of(written.begin(), written.end(),
                                            [&](const std::string& server) { return knownSet.contains(server); })) {
            std::erase_if(known, [&](const std::string& server) { return !written.contains(server); });
            flushing = setResolverLocked(network.index, domains, known, listed, true);
        } else {
            removeResolverLocked();
        }
    }
    return {leftOut, flushing};
}

// MARK: The entry

bool SplitRoutes::setResolverLocked(uint32_t link, const std::vector<std::string>& domains,
                                    const std::vector<std::string>& servers, const std::vector<std::string>& listed,
                                    bool flush) {
    auto* session = neighbours.resolverSession();
    if (!session) return false;
    // No servers means no domains, and no domains means removal below, whatever was listed.
    const auto effectiveDomains = servers.empty() ? std::vector<std::string>{} : domains;
    const auto effectiveListed = effectiveDomains.empty() ? std::vector<std::string>{} : listed;
    const std::set<std::string> serverSet(servers.begin(), servers.end());
    // Domains are compared in order but servers as a set, so servers that merely change places do
    // not count as a change.
    const bool unchanged = effectiveDomains == tables.resolverDomains && serverSet == tables.resolverServers;
    if (effectiveDomains.empty()) {
        // Also after a refused write, which may have reached the link in part.
        noteResolvedLocked({ResolvedChange::Kind::remove, 0, {}, {}});
        // A refused write leaves its entry in the store with the tables empty.
        if (session->store().value(resolverKey)) session->store().removeValue(resolverKey);
        tables.resolverDomains.clear();
        tables.resolverListed.clear();
        tables.resolverServers.clear();
        return false;
    }
    // Equal tables are not enough: an entry that has vanished from the store is written again.
    if (unchanged && session->store().value(resolverKey)) {
        noteResolvedLocked({ResolvedChange::Kind::keep, link, effectiveDomains, servers});
        return false;
    }
    if (!writeResolverLocked(*session, link, effectiveDomains, servers)) {
        noteResolverRefusedLocked(EINVAL);
        return false;
    }
    // Must run before the tables are overwritten. Listed names count, aliases do not: going from
    // {a, b} to {a, c} flushes, going from {a, b} to {a} does not.
    const std::set<std::string> listedBefore(tables.resolverListed.begin(), tables.resolverListed.end());
    const bool flushing = flush && (!holdsAll(tables.resolverServers, servers) || !holdsAll(listedBefore, effectiveListed));
    tables.resolverDomains = effectiveDomains;
    tables.resolverListed = effectiveListed;
    tables.resolverServers = serverSet;
    if (flushing) scheduleFlush();
    return flushing;
}

bool SplitRoutes::writeResolverLocked(platform::DynamicStore::Session& session, uint32_t link,
                                      const std::vector<std::string>& domains, const std::vector<std::string>& servers) {
    const platform::DynamicStore::Dictionary entry = {{"ServerAddresses", servers},
                                                      {"SupplementalMatchDomains", domains},
                                                      {"SupplementalMatchDomainsNoSearch", 1}};
    // The store refuses only what is not a dictionary.
    if (!session.setTemporaryValue(resolverKey, entry)) return false;
    noteResolvedLocked({ResolvedChange::Kind::write, link, domains, servers});
    return true;
}

// A `keep` whose lists are gone from the link falls through to a full write. The lock is taken
// here only to note a refusal, after resolved has answered.
void SplitRoutes::changeResolved(const ResolvedChange& change) {
    auto* resolved = neighbours.resolvedLink();
    if (!resolved) return;
    switch (change.kind) {
        case ResolvedChange::Kind::adopt: resolved->adopt(); return;
        case ResolvedChange::Kind::remove: resolved->remove(); return;
        case ResolvedChange::Kind::keep:
            // A network manager may have replaced the link's lists.
            if (resolved->holds(change.link)) return;
            break;
        case ResolvedChange::Kind::write: break;
    }
    if (const int refused = resolved->write(change.link, change.domains, change.servers)) {
        Hold hold(*this);
        noteResolverRefusedLocked(refused);
    }
}

// The emptied tables differ from any list that is not empty, so the next pass cannot take the
// refused entry for unchanged.
void SplitRoutes::noteResolverRefusedLocked(int refused) {
    ++tables.refused;
    tables.resolverDomains.clear();
    tables.resolverListed.clear();
    tables.resolverServers.clear();
    noteLocked([refused](const platform::Logger& log) {
        log.error("split routes: resolver not set (%{public}d)", refused);
    });
}

void SplitRoutes::scheduleFlush() {
    platform::DispatchQueue::global().asyncAfter(flushDelay, [self = weak()] {
        if (auto routes = self.lock()) routes->flushResolverCache();
    });
}

void SplitRoutes::flushResolverCache() {
    if (neighbours.flushResolver()) neighbours.log().log("split routes: the resolver's cache flushed");
}

// MARK: Names

std::vector<std::string> SplitRoutes::aliasDomainsLocked(int64_t limit, const Plan& plan, Uptime now) const {
    if (limit < 1) return {};
    std::vector<std::pair<Uptime, std::string>> candidates;
    for (const auto& [name, alias] : tables.aliases) {
        // The origin has to be listed still, so taking a name off the list also drops its aliases
        // at the next pass. A name the list already contains needs no alias.
        if (now.since(alias.at) < aliasLifetime && plan.list->contains(alias.origin) && !plan.list->contains(name) &&
            sameRegistrableDomain(name, alias.origin)) {
            candidates.emplace_back(alias.at, name);
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (candidates.size() > size_t(limit)) candidates.resize(size_t(limit));
    std::vector<std::string> names;
    for (auto& candidate : candidates) names.push_back(std::move(candidate.second));
    // The newest were chosen above. Sorting by name makes the same set compare equal in
    // setResolverLocked, whatever order the aliases were seen in.
    std::sort(names.begin(), names.end());
    return names;
}

// For "img.shop.co.uk" the last label has two letters and "co" is in the set, so three labels must
// match: "shop.co.uk". For "img.example.com" two must match. A `name` that is itself the
// registrable domain is turned down, while `origin` may be just that.
bool SplitRoutes::sameRegistrableDomain(std::string_view name, std::string_view origin) {
    const auto nameLabels = labels(name);
    const auto originLabels = labels(origin);
    if (nameLabels.size() < 2) return false;
    const auto last = nameLabels.back();
    const auto before = nameLabels[nameLabels.size() - 2];
    const size_t registrable = last.size() == 2 && countrySecondLevels.contains(before) ? 3 : 2;
    if (nameLabels.size() <= registrable || originLabels.size() < registrable) return false;
    return std::equal(nameLabels.end() - std::ptrdiff_t(registrable), nameLabels.end(),
                      originLabels.end() - std::ptrdiff_t(registrable));
}

}  // namespace fenwarden
