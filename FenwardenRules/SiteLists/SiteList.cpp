#include "FenwardenRules/SiteLists/SiteList.h"

#include <algorithm>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/NAT64.h"
#include "Platform/Text.h"

namespace fenwarden {

namespace {

struct NameNeeds {
    bool lowerCasing = false;
    bool asciiForm = false;
};

NameNeeds needsOf(std::string_view host) {
    NameNeeds needs;
    for (char c : host) {
        if (uint8_t(c) >= 0x80) needs.asciiForm = true;
        if (c >= 'A' && c <= 'Z') needs.lowerCasing = true;
    }
    needs.lowerCasing = needs.lowerCasing || needs.asciiForm;
    return needs;
}

std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lower;
}

}  // namespace

SiteList::SiteList(std::string_view text) { add(text); }

void SiteList::add(std::string_view text) {
    // Each name of the text takes at most its own bytes and one separator, so
    // the text's size bounds what the names need; shrinkToFit gives back what
    // comments and ranges did not use.
    domains_.reserve(text.size());
    std::string scratch;
    ListText::forEachWord(text, [&](std::string_view word) {
        if (auto found = ListText::entry(word, scratch)) addEntry(*found);
    });
    v4_.sortAndMerge();
    v6_.sortAndMerge();
    domains_.shrinkToFit();
}

void SiteList::addEntry(std::string_view entry) {
    // Names hold no ":" and never begin with a digit and end in a dotted
    // quad, so only these entries need to be read as addresses.
    bool mayBeRange = entry.find(':') != std::string_view::npos || (entry.front() >= '0' && entry.front() <= '9');
    if (mayBeRange) {
        if (auto reading = AddressRanges::read(entry)) {
            if (auto* ipv4 = std::get_if<IPv4Range>(&reading->range)) {
                v4_.add(*ipv4);
            } else {
                v6_.add(std::get<IPv6Range>(reading->range));
            }
            return;
        }
    }
    if (entry.starts_with('.')) entry.remove_prefix(1);
    domains_.insert(entry);
}

bool SiteList::contains(std::string_view host) const {
    if (domains_.empty()) return false;
    std::string converted;
    std::string_view name = host;
    NameNeeds needs = needsOf(host);
    if (needs.lowerCasing) {
        converted = needs.asciiForm ? platform::text::lowercased(host) : asciiLowercased(host);
        if (needs.asciiForm) {
            if (auto ascii = HostNames::asciiName(converted)) converted = std::move(*ascii);
        }
        name = converted;
    }
    if (name.ends_with('.')) name.remove_suffix(1);
    return containsNameOrParent(name);
}

// Hashes the name and its parents first and prefetches their buckets, so
// their memory accesses overlap instead of following one another.
bool SiteList::containsNameOrParent(std::string_view name) const {
    constexpr size_t prefetched = 8;
    std::string_view suffixes[prefetched];
    uint64_t hashes[prefetched];
    size_t count = 0;
    for (std::string_view rest = name; count < prefetched;) {
        suffixes[count] = rest;
        hashes[count] = domains_.hashOf(rest);
        domains_.prefetch(hashes[count]);
        ++count;
        size_t dot = rest.find('.');
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    for (size_t index = 0; index < count; ++index) {
        if (domains_.contains(suffixes[index], hashes[index])) return true;
    }
    // Names of more than eight labels go on one parent at a time.
    std::string_view rest = suffixes[count - 1];
    while (count == prefetched) {
        size_t dot = rest.find('.');
        if (dot == std::string_view::npos) return false;
        rest.remove_prefix(dot + 1);
        if (domains_.contains(rest)) return true;
    }
    return false;
}

bool SiteList::containsIp(std::string_view ip) const {
    if (auto ipv4 = IPv4::parse(ip)) return v4_.contains(*ipv4);
    auto ipv6 = IPv6::parse(ip);
    if (!ipv6) return false;
    if (v6_.contains(Address6::fromBytes(*ipv6))) return true;
    if (v4_.empty()) return false;
    auto embedded = NAT64::embedded(*ipv6);
    return embedded && v4_.contains(*embedded);
}

std::vector<AddressBlock> SiteList::networks() const {
    std::vector<AddressBlock> blocks;
    v4_.appendBlocks(blocks);
    v6_.appendBlocks(blocks);
    return blocks;
}

}  // namespace fenwarden
