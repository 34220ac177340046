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
    std::string scratch;
    ListText::forEachWord(text, [&](std::string_view word) {
        if (auto found = ListText::entry(word, scratch)) addEntry(*found);
    });
    AddressRanges::sortAndMerge(v4_);
    AddressRanges::sortAndMerge(v6_);
    domains_.shrinkToFit();
}

void SiteList::addEntry(std::string_view entry) {
    // Names hold no ":" and never begin with a digit and end in a dotted
    // quad, so only these entries need to be read as addresses.
    bool mayBeRange = entry.find(':') != std::string_view::npos || (entry.front() >= '0' && entry.front() <= '9');
    if (mayBeRange) {
        if (auto reading = AddressRanges::read(entry)) {
            if (auto* ipv4 = std::get_if<IPv4Range>(&reading->range)) {
                v4_.push_back(*ipv4);
            } else {
                v6_.push_back(std::get<IPv6Range>(reading->range));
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
    while (true) {
        if (domains_.contains(name)) return true;
        size_t dot = name.find('.');
        if (dot == std::string_view::npos) return false;
        name.remove_prefix(dot + 1);
    }
}

bool SiteList::containsIp(std::string_view ip) const {
    if (auto ipv4 = IPv4::parse(ip)) return AddressRanges::contains(v4_, *ipv4);
    auto ipv6 = IPv6::parse(ip);
    if (!ipv6) return false;
    if (AddressRanges::contains(v6_, Address6::fromBytes(*ipv6))) return true;
    if (v4_.empty()) return false;
    auto embedded = NAT64::embedded(*ipv6);
    return embedded && AddressRanges::contains(v4_, *embedded);
}

std::vector<AddressBlock> SiteList::networks() const {
    std::vector<AddressBlock> blocks;
    AddressRanges::appendBlocks(v4_, blocks);
    AddressRanges::appendBlocks(v6_, blocks);
    return blocks;
}

}  // namespace fenwarden
