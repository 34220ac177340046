#include "FenwardenRules/SiteLists/SiteList.h"

#include <algorithm>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/NAT64.h"
#include "Platform/Text/Text.h"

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

std::string_view withoutTrailingDot(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return name;
}

// Each name of a text takes at most its own bytes and one separator, so the
// text's size bounds what its names need. A long text is sized from what the
// names of its first lines take instead: a hosts file spends a third of its
// bytes on addresses, and a table sized for all of them would be rebuilt
// smaller, every name placed twice, once the text is read.
size_t nameBytesOf(std::string_view text) {
    constexpr size_t sampled = 256 * 1024;
    if (text.size() <= 4 * sampled) return text.size();
    const size_t lineEnd = text.rfind('\n', sampled);
    const std::string_view sample = text.substr(0, lineEnd == std::string_view::npos ? sampled : lineEnd + 1);
    size_t bytes = 0;
    std::string scratch;
    ListText::forEachWord(sample, [&](std::string_view word) {
        if (auto found = ListText::entry(word, scratch)) bytes += found->size() + 1;
    });
    // A margin for lines longer than the sample's; too little only grows the table.
    const double share = std::min(1.0, 1.25 * double(bytes) / double(std::max<size_t>(1, sample.size())));
    return size_t(share * double(text.size()));
}

}  // namespace

SiteList::SiteList(std::string_view text) { add(text); }

void SiteList::add(std::string_view text) {
    // shrinkToFit gives back what comments and ranges did not use.
    domains_.reserve(nameBytesOf(text));
    std::string scratch;
    ListText::forEachWord(text, [&](std::string_view word) {
        if (auto found = ListText::entry(word, scratch)) addEntry(*found);
    });
    v4_.sortAndMerge();
    v6_.sortAndMerge();
    domains_.shrinkToFit();
}

void SiteList::addEntry(std::string_view entry) {
    // Only IPv6 ranges hold ":", and an IPv4 range begins with a digit or, as
    // "/a.b.c.d" (an empty piece before the "/"), with "/"; names are never
    // read as addresses.
    char first = entry.front();
    bool mayBeRange = entry.find(':') != std::string_view::npos || (first >= '0' && first <= '9') || first == '/';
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
    NameNeeds needs = needsOf(host);
    if (!needs.lowerCasing) return containsNameOrParent(withoutTrailingDot(host));
    // Upper-case ASCII hosts of ordinary length are lower-cased on the stack.
    char lowered[2 * DomainSet::longestName];
    if (!needs.asciiForm && host.size() <= sizeof lowered) {
        std::transform(host.begin(), host.end(), lowered, [](char c) {
            return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
        });
        return containsNameOrParent(withoutTrailingDot(std::string_view(lowered, host.size())));
    }
    std::string converted = needs.asciiForm ? platform::text::lowercased(host) : platform::text::asciiLowercased(host);
    if (needs.asciiForm) {
        if (auto ascii = HostNames::asciiName(converted)) converted = std::move(*ascii);
    }
    return containsNameOrParent(withoutTrailingDot(converted));
}

// The name and its parents are hashed in one pass from the right, then
// screened by the filter in groups before any of them is looked up, so that
// their memory accesses overlap.
bool SiteList::containsNameOrParent(std::string_view name) const {
    // No listed name is longer than this, so only the names that start in the
    // last longestName bytes need asking, however long the host.
    constexpr size_t longest = DomainSet::longestName;
    constexpr size_t mostNames = longest + 1;
    size_t starts[mostNames];
    uint64_t hashes[mostNames];
    size_t count = 0;
    size_t first = name.size() > longest ? name.size() - longest : 0;
    for (size_t position = first; position < name.size(); ++position) {
        if (position == 0 || name[position - 1] == '.') starts[count++] = position;
    }
    if (count == 0) return false;
    hashes[count - 1] = domains_.hashOf(name.substr(starts[count - 1]));
    for (size_t index = count - 1; index-- > 0;) {
        std::string_view label = name.substr(starts[index], starts[index + 1] - 1 - starts[index]);
        hashes[index] = domains_.extendHash(hashes[index + 1], label);
    }
    constexpr size_t group = 8;
    for (size_t begin = 0; begin < count; begin += group) {
        size_t end = std::min(count, begin + group);
        bool mayHold[group];
        for (size_t index = begin; index < end; ++index) domains_.prefetchFilter(hashes[index]);
        for (size_t index = begin; index < end; ++index) mayHold[index - begin] = domains_.mayContain(hashes[index]);
        for (size_t index = begin; index < end; ++index) {
            if (mayHold[index - begin] && domains_.contains(name.substr(starts[index]), hashes[index])) return true;
        }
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
