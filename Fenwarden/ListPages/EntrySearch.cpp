/*
 * Answers two questions about a typed query: which entries contain it, and which broader entry
 * covers it. Each answer sits in its own one-place cache keyed by list version and the query as
 * typed, so the caller must pass a new version whenever the entries change. A cover is sought by
 * the kind of query: an IPv4 address goes to the IPv4 ranges, an IPv6 address to the IPv6 ones,
 * and anything else with a dot or colon to the parent domains.
 */
#include "Fenwarden/ListPages/EntrySearch.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Stored entries are compared byte by byte; only those in the "xn--" form
// are read again, so a name typed in Unicode finds them.
bool matches(const std::string& value, std::string_view query) {
    if (contains(value, query)) return true;
    return contains(value, "xn--") && contains(platform::text::lowercased(SiteList::readable(value)), query);
}

// A prefix length of decimal digits, 0 to 32.
std::optional<int> prefixLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int length = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        length = length * 10 + (digit - '0');
        // Checked after each digit, so a long run of digits ends here before the int can overflow.
        if (length > 32) return std::nullopt;
    }
    return length;
}

// Whether `entry` is an IPv4 range in prefix notation that holds `address`.
bool rangeHolds(std::string_view entry, uint32_t address) {
    const size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return false;
    const auto network = IPv4::parse(entry.substr(0, slash));
    const auto length = prefixLength(entry.substr(slash + 1));
    if (!network || !length) return false;
    if (*length == 0) return true;
    // Built only for 1 to 32: a shift by the full width is undefined.
    const uint32_t mask = ~uint32_t(0) << (32 - *length);
    return (address & mask) == (*network & mask);
}

// Answers the first range in list order that holds the address, which need not be the narrowest.
std::optional<std::string> coveringRange4(uint32_t address, const std::vector<ListEntry>& entries) {
    for (const auto& entry : entries) {
        if (rangeHolds(entry.value, address)) return entry.value;
    }
    return std::nullopt;
}

std::optional<std::string> coveringRange6(const std::string& address, const std::vector<ListEntry>& entries) {
    for (const auto& entry : entries) {
        // The cheap text test comes first, so a SiteList is built only for entries that have both
        // a slash and a colon.
        if (!contains(entry.value, "/") || !contains(entry.value, ":")) continue;
        if (SiteList(entry.value).containsIp(address)) return entry.value;
    }
    return std::nullopt;
}

// The first parent domain of the name on the list; the name itself would
// have been found by the search.
std::optional<std::string> coveringDomain(const std::string& name, const std::vector<ListEntry>& entries) {
    // The views point into the entries' own strings, which outlive this set, so nothing is copied.
    std::unordered_set<std::string_view> listed;
    for (const auto& entry : entries) listed.insert(entry.value);
    // Listed names are compared in ASCII form; a name that has none is tried as typed.
    const std::string ascii = SiteList::asciiName(name).value_or(name);
    std::string_view rest = ascii;
    for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
        // Drops the leftmost label each round: a.b.example.com tries b.example.com, then
        // example.com, then com, so the closest listed parent wins.
        rest.remove_prefix(dot + 1);
        if (listed.contains(rest)) return std::string(rest);
    }
    return std::nullopt;
}

}  // namespace

const std::vector<ListEntry>& EntrySearch::shown(const std::string& query, const std::vector<ListEntry>& entries,
                                                 int64_t version) {
    // The returned reference points into the cache and holds only until a call with another query
    // or version replaces it.
    if (shownCache && shownCache->version == version && shownCache->query == query) return shownCache->entries;
    const std::string lowered = platform::text::lowercased(query);
    std::vector<ListEntry> found;
    if (lowered.empty()) {
        found = entries;
    } else {
        std::copy_if(entries.begin(), entries.end(), std::back_inserter(found),
                     [&](const ListEntry& entry) { return matches(entry.value, lowered); });
    }
    shownCache = Shown{version, query, std::move(found)};
    return shownCache->entries;
}

std::optional<EntrySearch::Cover> EntrySearch::cover(const std::string& query, const std::vector<ListEntry>& entries,
                                                     int64_t version) {
    if (coverCache && coverCache->version == version && coverCache->query == query) return coverCache->found;
    coverCache = Covered{version, query, covering(platform::text::lowercased(query), entries)};
    return coverCache->found;
}

std::optional<EntrySearch::Cover> EntrySearch::covering(const std::string& query,
                                                        const std::vector<ListEntry>& entries) {
    // A word without a dot or colon has no parent domain and is no address to look up, so no scan
    // is made.
    if (!contains(query, ".") && !contains(query, ":")) return std::nullopt;
    std::optional<std::string> entry;
    if (const auto address = IPv4::parse(query)) {
        entry = coveringRange4(*address, entries);
    } else if (IPv6::parse(query)) {
        entry = coveringRange6(query, entries);
    } else {
        entry = coveringDomain(query, entries);
    }
    if (!entry) return std::nullopt;
    return Cover{query, *entry};
}

}  // namespace fenwarden
