#pragma once

// Host names as the application compares them, and which entries of a list
// cover a host or an address: the entry itself, a parent domain, or an
// address range written as a network and a prefix length.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden::SiteNames {

// Lower case without one trailing dot; a name (not an address) also loses a
// leading "www." when a dotted name remains.
std::string normalizedHost(std::string_view host);

// A dotted IPv4 address as its 4 bytes, an IPv6 address as its 16, in
// network order.
std::optional<platform::Bytes> addressBytes(std::string_view text);

// Whether the first `bits` bits of two addresses of the same length agree.
bool prefixMatches(platform::ByteSpan address, platform::ByteSpan bytes, int bits);

// Built once from a list's entries, then asked about many hosts.
class Cover {
public:
    struct Range {
        std::string entry{};
        // The network address in network order: 4 or 16 bytes.
        platform::Bytes bytes{};
        // 0 to 8 × the number of bytes.
        int bits = 0;
        bool operator==(const Range&) const = default;
    };

    explicit Cover(const std::vector<std::string>& entries);

    // The entries that cover a host or address, in this order: the text
    // itself, then the ranges (an address) or the parent domains (a name).
    // Hosts are lower-cased, entries are not: an entry with capitals covers
    // nothing.
    std::vector<std::string> entries(std::string_view covering) const;

    const std::set<std::string, std::less<>>& names() const { return names_; }
    const std::vector<Range>& ranges() const { return ranges_; }
    // Entries with "/" that are no valid range, in list order.
    const std::vector<std::string>& others() const { return others_; }

private:
    std::vector<std::string> rangesCovering(std::string_view address, const platform::Bytes& bytes) const;
    std::vector<std::string> domainsCovering(std::string_view name) const;

    std::set<std::string, std::less<>> names_;
    std::vector<Range> ranges_;
    std::vector<std::string> others_;
    // One site list of each entry of `others_`, in the same order.
    std::vector<SiteList> otherLists_;
    // Every entry with "/", as one site list: whether any of them can cover.
    SiteList anyRange_;
};

}  // namespace fenwarden::SiteNames
