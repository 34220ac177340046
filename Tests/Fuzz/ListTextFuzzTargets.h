#pragma once

// The list text reader over arbitrary bytes, with what must hold of every
// answer. The libFuzzer target aborts when a check fails; the seed replay
// test expects every check to hold.

#include <string>
#include <string_view>
#include <type_traits>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/SiteLists/SiteList.h"

namespace listtextfuzz {

template <typename Ranges>
bool sortedApart(const Ranges& ranges) {
    for (size_t index = 1; index < ranges.size(); ++index) {
        // Apart: at least one address lies between consecutive ranges.
        if (!(ranges[index - 1].upper < ranges[index].lower)) return false;
        auto gap = ranges[index - 1].upper;
        if constexpr (std::is_same_v<decltype(gap), uint32_t>) {
            if (gap + 1 == ranges[index].lower) return false;
        } else {
            if (fenwarden::Address6::fromValue(gap.value() + 1) == ranges[index].lower) return false;
        }
    }
    return true;
}

// The lowest address of a range entry, as text.
inline std::string lowestAddress(const fenwarden::AddressRanges::Reading& reading) {
    if (auto* ipv4 = std::get_if<fenwarden::IPv4Range>(&reading.range)) return fenwarden::IPv4::string(ipv4->lower);
    return fenwarden::IPv6::string(std::get<fenwarden::IPv6Range>(reading.range).lower.bytes());
}

// Every word is a slice of the text, every name entry is listed by the list
// read from the text, every range entry lists its lowest address, and the
// ranges are sorted and kept apart.
inline bool fuzzListText(std::string_view text) {
    using fenwarden::SiteList;
    for (std::string_view word : SiteList::words(text)) {
        if (word.empty() || word.data() < text.data() || word.data() + word.size() > text.data() + text.size()) {
            return false;
        }
    }
    const SiteList list(text);
    for (const std::string& entry : SiteList::entries(text)) {
        if (entry.empty()) return false;
        if (auto reading = fenwarden::AddressRanges::read(entry)) {
            if (!list.containsIp(lowestAddress(*reading))) return false;
        } else if (!list.contains(entry.front() == '.' ? entry.substr(1) : entry)) {
            return false;
        }
    }
    return sortedApart(list.v4()) && sortedApart(list.v6());
}

}  // namespace listtextfuzz
