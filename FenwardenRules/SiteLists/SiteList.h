#pragma once

// A parsed list text: listed domain names, each covering itself and every
// name under it, and listed IPv4 and IPv6 address ranges. Built once, then
// only read, by any thread: the policy asks it about every new connection.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/SiteLists/AddressRange.h"
#include "FenwardenRules/SiteLists/DomainSet.h"
#include "FenwardenRules/SiteLists/HostNames.h"
#include "FenwardenRules/SiteLists/ListText.h"

namespace fenwarden {

class SiteList {
public:
    SiteList() = default;
    explicit SiteList(std::string_view text);

    // Adds the entries of text to those held; the result equals the list
    // built from both texts joined.
    void add(std::string_view text);

    // The host or one of its parent domains is listed ("com" stored from
    // ".com" covers every name ending in that label).
    bool contains(std::string_view host) const;
    // The bare address lies in a listed range; an IPv6 address also through
    // the IPv4 address a NAT64 gateway embedded in it.
    bool containsIp(std::string_view ip) const;

    bool isEmpty() const { return domains_.empty() && v4_.empty() && v6_.empty(); }
    bool hasNames() const { return !domains_.empty(); }
    // Domains plus merged ranges.
    size_t count() const { return domains_.size() + v4_.size() + v6_.size(); }
    // The ranges as the fewest CIDR blocks, all IPv4 blocks first.
    std::vector<AddressBlock> networks() const;

    const DomainSet& domains() const { return domains_; }
    // Sorted by lower bound; no two ranges overlap or touch.
    const std::vector<IPv4Range>& v4() const { return v4_; }
    const std::vector<IPv6Range>& v6() const { return v6_; }

    // Domains equal as sets, ranges equal element by element.
    bool operator==(const SiteList&) const = default;

    // The list text rules, usable without a list.
    static std::vector<std::string_view> words(std::string_view text) { return ListText::words(text); }
    static std::optional<std::string> entry(std::string_view word) { return ListText::entry(word); }
    static std::vector<std::string> entries(std::string_view text) { return ListText::entries(text); }
    static std::optional<std::string> asciiName(std::string_view host) { return HostNames::asciiName(host); }
    static std::string readable(std::string_view host) { return HostNames::readable(host); }

private:
    void addEntry(std::string_view entry);

    DomainSet domains_;
    std::vector<IPv4Range> v4_;
    std::vector<IPv6Range> v6_;
};

}  // namespace fenwarden
