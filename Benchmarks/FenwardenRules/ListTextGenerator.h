#pragma once

// Deterministic list texts for the rules benchmarks: subscription-sized lists
// of distinct domain names and address ranges, and lookups to ask them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "FenwardenRules/SiteLists/SharedSiteList.h"

namespace fenwarden::benchmarks {

struct GeneratedList {
    std::vector<std::string> domains;  // distinct, 2 to 5 labels, 6 to 30 characters
    std::vector<std::string> ranges;   // IPv4 and IPv6, with and without prefixes
    std::string text;                  // one entry a line
    size_t lines = 0;
};

// The list of the benchmarks: 1,000,000 domains and 100,000 ranges (half of each family).
const GeneratedList& benchmarkList();
// The list's domains as a hosts file gives them, "0.0.0.0 name" a line.
const std::string& benchmarkHostsText();
// That list read, once, and shared by the benchmarks that ask it.
const SharedSiteList& benchmarkSiteList();

// Texts to look up, back to back in one buffer, as a filter finds them in
// the packets it reads: reading them costs no cache miss of its own.
struct Lookups {
    std::string buffer;
    std::vector<std::string_view> texts;

    explicit Lookups(const std::vector<std::string>& from);
};

// Names under listed domains and names under no listed domain, alternating.
Lookups hostLookups(const GeneratedList& list, size_t count);

// Addresses inside listed ranges and random ones (nearly all outside), of
// both families, alternating.
Lookups addressLookups(const GeneratedList& list, size_t count);

// Bytes in use on the heap, to measure what a structure holds.
size_t heapInUse();

}  // namespace fenwarden::benchmarks
