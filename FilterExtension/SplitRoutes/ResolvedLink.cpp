/*
 * Adds domains and servers to a link's lists in resolved and later takes back just those. write
 * works out what the link lacks, saves that to the record file, and only then changes the link;
 * takeBack undoes it from `added`, the copy in memory of that record. `wanted` is kept apart from
 * it, as what holds compares the link with. adopt has to run before the first write, whose save
 * would replace the record of an earlier run.
 */
#include "FilterExtension/SplitRoutes/ResolvedLink.h"

#include <algorithm>
#include <cerrno>

#include "FenwardenRules/Addresses/IPNetwork.h"
#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"

namespace fenwarden {
namespace {

using Domain = platform::Resolved::LinkDomain;
using Settings = platform::Resolved::LinkSettings;

bool contains(const std::vector<std::string>& items, const std::string& item) {
    return std::find(items.begin(), items.end(), item) != items.end();
}

std::vector<std::string> domainNames(const std::vector<Domain>& domains) {
    std::vector<std::string> names;
    for (const auto& domain : domains) names.push_back(domain.name);
    return names;
}

// resolved answers with inet_ntop's text; the entry's servers are compared in that form.
std::vector<std::string> canonicalServers(const std::vector<std::string>& servers) {
    std::vector<std::string> canonical;
    for (const auto& server : servers) {
        // A text that is no address is dropped here; kept in `wanted`, it could never be found on
        // the link. "2001:DB8::1" becomes "2001:db8::1", so that comparing strings is enough.
        if (const auto address = IPNetwork::fromAddress(server)) canonical.push_back(address->address());
    }
    return canonical;
}

// Keeps the order of `wanted` and takes a repeated item once: a, a, b against a present b gives a.
std::vector<std::string> missing(const std::vector<std::string>& wanted, const std::vector<std::string>& present) {
    std::vector<std::string> found;
    for (const auto& item : wanted) {
        if (!contains(present, item) && !contains(found, item)) found.push_back(item);
    }
    return found;
}

// The first of `items` that fit beside `present` others on a link.
std::vector<std::string> fitting(std::vector<std::string> items, size_t present) {
    // The comparison keeps the unsigned subtraction from wrapping when the link is already over
    // the limit. With 250 present, 6 more fit.
    const size_t room = present < ResolvedLink::linkListLimit ? ResolvedLink::linkListLimit - present : 0;
    if (items.size() > room) items.resize(room);
    return items;
}

// Of `wanted`, those the link has or is given: what did not fit is not wanted of it.
std::vector<std::string> held(const std::vector<std::string>& wanted, const std::vector<std::string>& present,
                              const std::vector<std::string>& adding) {
    std::vector<std::string> kept;
    for (const auto& item : wanted) {
        if (contains(present, item) || contains(adding, item)) kept.push_back(item);
    }
    return kept;
}

// The link's settings without the given domains and servers.
Settings without(Settings settings, const std::vector<std::string>& domains, const std::vector<std::string>& servers) {
    // Domains match by name alone, whether routing-only or not.
    std::erase_if(settings.domains, [&](const Domain& domain) { return contains(domains, domain.name); });
    std::erase_if(settings.servers, [&](const std::string& server) { return contains(servers, server); });
    return settings;
}

std::optional<ResolvedLink::Lists> decoded(const std::string& text) {
    const auto document = platform::parseJSON(text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto index = platform::readRequired<int32_t>(*document, "index");
    const auto domains = platform::readRequired<std::vector<std::string>>(*document, "domains");
    const auto servers = platform::readRequired<std::vector<std::string>>(*document, "servers");
    // A record lacking one of its fields is no record: a partial one could not say all that has to
    // be taken back.
    if (!index || !domains || !servers) return std::nullopt;
    return ResolvedLink::Lists{*index, *domains, *servers};
}

}  // namespace

ResolvedLink::ResolvedLink(const platform::Resolved& resolved, std::filesystem::path record)
    : resolved(resolved), record(std::move(record)) {}

ResolvedLink& ResolvedLink::system() {
    static const auto record = platform::Paths::shared().runtimeFolder() / "resolver-entry.json";
    static ResolvedLink* const instance = new ResolvedLink(platform::Resolved::system(), record);  // never freed
    return *instance;
}

int ResolvedLink::write(uint32_t index, const std::vector<std::string>& domains,
                        const std::vector<std::string>& servers) {
    // Set before anything can fail, so holds measures the link against this entry even when the
    // write is refused.
    wanted = Lists{int32_t(index), domains, canonicalServers(servers)};
    if (!resolved.running()) return 0;
    // `added` and the record name a single link, so the old link must be cleared before they can
    // describe another. A refusal leaves both as they were.
    if (added && added->index != wanted->index) {
        if (const int refused = takeBack()) return refused;
    }
    const auto current = resolved.link(wanted->index);
    if (!current) return EIO;
    // Our earlier additions are set aside first. Counted as the link's own, they would not be in
    // `adding`, and so would drop out of the record while still on the link.
    const Settings own = added ? without(*current, added->domains, added->servers) : *current;
    const auto ownDomains = domainNames(own.domains);
    const Lists adding{wanted->index, fitting(missing(wanted->domains, ownDomains), ownDomains.size()),
                       fitting(missing(wanted->servers, own.servers), own.servers.size())};
    // Trimmed to what fits; otherwise holds would report the left-out items missing after each
    // write.
    wanted->domains = held(wanted->domains, ownDomains, adding.domains);
    wanted->servers = held(wanted->servers, own.servers, adding.servers);
    // Until the link is written, what an earlier write added may still be on it.
    Lists recorded = adding;
    // If an earlier write added a and b and this one adds b and c, the record names b, c and a
    // until the link is written, and b and c after that.
    if (added) {
        for (const auto& domain : missing(added->domains, adding.domains)) recorded.domains.push_back(domain);
        for (const auto& server : missing(added->servers, adding.servers)) recorded.servers.push_back(server);
    }
    if (!save(recorded)) return EIO;
    added = recorded;

    // Built from `own`, so additions no longer wanted disappear in the same call that brings the
    // new ones.
    Settings next = own;
    for (const auto& domain : adding.domains) next.domains.push_back({domain, true});
    next.servers.insert(next.servers.end(), adding.servers.begin(), adding.servers.end());
    // Two separate changes: if the servers are refused after the domains went through, `added`
    // still names both old and new items for a later takeBack.
    if (const int refused = resolved.setLinkDomains(wanted->index, next.domains)) return refused;
    if (const int refused = resolved.setLinkServers(wanted->index, next.servers)) return refused;
    // If the narrower record cannot be saved, `added` keeps the wider lists; the link itself is
    // written, so the result is still 0.
    if (recorded != adding && save(adding)) added = adding;
    return 0;
}

bool ResolvedLink::holds(uint32_t index) const {
    if (!wanted) return true;
    // Tested before asking whether resolved runs, so a change of link is noticed even while it is
    // stopped.
    if (wanted->index != int32_t(index)) return false;
    if (!resolved.running()) return true;
    const auto current = resolved.link(wanted->index);
    if (!current) return true;
    // Only missing items count; whatever else the link carries does not matter.
    return missing(wanted->domains, domainNames(current->domains)).empty() &&
           missing(wanted->servers, current->servers).empty();
}

int ResolvedLink::remove() {
    // Cleared even if taking back fails: nothing is wanted any more, while `added` stays for
    // another try.
    wanted.reset();
    return takeBack();
}

int ResolvedLink::takeBack() {
    if (!added) return 0;
    const auto current = resolved.link(added->index);
    // The link cannot be read, so `added` and the record are kept for a later attempt.
    if (!current) return resolved.running() ? EIO : ENOTCONN;
    const Settings kept = without(*current, added->domains, added->servers);
    // A list without our items is not sent again. This also lets a retry skip the domains when
    // only the servers were refused.
    if (kept.domains != current->domains) {
        if (const int refused = resolved.setLinkDomains(added->index, kept.domains)) return refused;
    }
    if (kept.servers != current->servers) {
        if (const int refused = resolved.setLinkServers(added->index, kept.servers)) return refused;
    }
    // Comes after both changes, so that a crash or a refusal before this point leaves the record
    // in place.
    platform::removeFile(record);
    added.reset();
    return 0;
}

void ResolvedLink::adopt() {
    const auto text = platform::readTextFile(record);
    if (!text) return;
    added = decoded(*text);
    if (!added) {
        platform::removeFile(record);
        return;
    }
    // The result is not needed: on failure `added` and the file remain, and the next write or
    // remove deals with them.
    takeBack();
}

// The field names must match those decoded reads. The atomic write keeps a crash from leaving half
// a record, and 0600 limits the file to its owner.
bool ResolvedLink::save(const Lists& lists) const {
    const nlohmann::json document = {{"index", lists.index}, {"domains", lists.domains}, {"servers", lists.servers}};
    return platform::writeFileAtomically(record, platform::compactJSON(document), 0600);
}

}  // namespace fenwarden
