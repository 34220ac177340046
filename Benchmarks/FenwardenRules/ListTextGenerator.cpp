/*
 * Makes the benchmarks' input from fixed seeds: one large list of domains and ranges, the texts
 * derived from it, and lookups that hit or miss it. The list is generated on the first call of
 * benchmarkList() and kept; the hosts text and the parsed site list are built from it in the same
 * way, so a benchmark should fetch them before its timed loop. Each kind of lookup seeds a
 * generator of its own, so its texts do not depend on which other functions ran before. The
 * standard leaves the algorithm of the distributions open, so the texts repeat only with the same
 * standard library.
 */
#include "ListTextGenerator.h"

#include <malloc.h>

#include <random>
#include <unordered_set>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"

namespace fenwarden::benchmarks {

namespace {

constexpr size_t domainCount = 1'000'000;
constexpr size_t rangeCount = 100'000;
constexpr uint64_t seed = 20240601;

std::string randomLabel(std::mt19937_64& random, size_t length, bool lettersOnly) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Both bounds are inclusive: 25 is 'z' and 35 is '9', so the terminating zero of the array is
    // never picked.
    std::uniform_int_distribution<int> pick(0, lettersOnly ? 25 : 35);
    std::string label;
    for (size_t i = 0; i < length; ++i) label += letters[pick(random)];
    return label;
}

// 2 to 5 labels, 6 to 30 characters in all; the last label is letters only.
std::string randomDomain(std::mt19937_64& random) {
    std::uniform_int_distribution<size_t> labelCount(2, 5), totalLength(6, 30);
    size_t labels = labelCount(random);
    // Raised where needed so that each label can have two characters: with 5 labels a drawn total
    // of 6 becomes 5 * 2 + 4 = 14.
    size_t total = std::max(totalLength(random), labels * 2 + (labels - 1));
    size_t letters = total - (labels - 1);  // without the dots
    std::string name;
    for (size_t index = 0; index < labels; ++index) {
        // Every label but the last leaves at least two characters for each label after it, and the
        // last takes all that remain. With 3 labels and 8 letters the first may take up to 8 - 4 =
        // 4; if it does, the second may take up to 4 - 2 = 2, and the last gets 2. Without that
        // reserve the unsigned subtraction could wrap for a later label.
        size_t remainingLabels = labels - index;
        size_t length = remainingLabels == 1 ? letters
                                             : std::uniform_int_distribution<size_t>(
                                                   1, std::min<size_t>(63, letters - 2 * (remainingLabels - 1)))(random);
        if (index + 1 == labels) length = std::max<size_t>(length, 2);
        if (!name.empty()) name += '.';
        name += randomLabel(random, length, index + 1 == labels);
        letters -= length;
    }
    return name;
}

uint32_t randomPublicIPv4(std::mt19937_64& random) {
    // Starting at 1 and ending at 223 leaves out network 0 and everything from multicast (224)
    // upwards.
    std::uniform_int_distribution<uint32_t> firstByte(1, 223), rest(0, 0xffffff);
    uint32_t first;
    do first = firstByte(random);
    while (first == 127 || first == 10);
    return (first << 24) | rest(random);
}

std::string randomIPv6(std::mt19937_64& random) {
    IPv6::Address bytes{0x20, 0x01};
    for (size_t index = 2; index < 16; ++index) bytes[index] = uint8_t(random());
    return IPv6::string(bytes);
}

GeneratedList generate() {
    std::mt19937_64 random(seed);
    GeneratedList list;
    std::unordered_set<std::string> seen;
    // Counts the names kept, not the draws, so duplicates are drawn again. The set stores its own
    // copy, which is why the name can still be moved into the list.
    while (list.domains.size() < domainCount) {
        std::string name = randomDomain(random);
        if (seen.insert(name).second) list.domains.push_back(std::move(name));
    }
    std::uniform_int_distribution<int> v4Prefix(16, 32), v6Prefix(32, 128);
    for (size_t index = 0; index < rangeCount; ++index) {
        if (index % 2 == 0) {
            // The address is not masked to its prefix: the host bits stay random, and
            // addressLookups() gets varied addresses by cutting off the prefix.
            list.ranges.push_back(IPv4::string(randomPublicIPv4(random)) + "/" + std::to_string(v4Prefix(random)));
        } else {
            list.ranges.push_back(randomIPv6(random) + "/" + std::to_string(v6Prefix(random)));
        }
    }
    for (const auto& domain : list.domains) list.text += domain + "\n";
    for (const auto& range : list.ranges) list.text += range + "\n";
    list.lines = list.domains.size() + list.ranges.size();
    return list;
}

}  // namespace

const GeneratedList& benchmarkList() {
    static const GeneratedList list = generate();
    return list;
}

const SharedSiteList& benchmarkSiteList() {
    static const SharedSiteList list{SiteList(benchmarkList().text)};
    return list;
}

// The buffer is filled completely before the first view is taken, because growing it could move
// its bytes and leave earlier views dangling. The views point into this object's own buffer, so a
// copy would still refer to the original.
Lookups::Lookups(const std::vector<std::string>& from) {
    for (const auto& text : from) buffer += text;
    size_t offset = 0;
    for (const auto& text : from) {
        texts.push_back(std::string_view(buffer).substr(offset, text.size()));
        offset += text.size();
    }
}

Lookups hostLookups(const GeneratedList& list, size_t count) {
    std::mt19937_64 random(seed + 1);
    std::uniform_int_distribution<size_t> pick(0, list.domains.size() - 1);
    std::vector<std::string> hosts;
    for (size_t index = 0; index < count; ++index) {
        if (index % 2 == 0) {
            hosts.push_back("www." + list.domains[pick(random)]);
        } else {
            // The ".invalid" top-level label is never generated, so every
            // parent of this name is looked up and missed.
            hosts.push_back(randomDomain(random) + ".invalid");
        }
    }
    // Built directly in the caller's object, with no copy or move that could part the views from
    // their buffer.
    return Lookups(hosts);
}

Lookups addressLookups(const GeneratedList& list, size_t count) {
    std::mt19937_64 random(seed + 2);
    std::uniform_int_distribution<size_t> pick(0, list.ranges.size() - 1);
    std::vector<std::string> addresses;
    for (size_t index = 0; index < count; ++index) {
        if (index % 2 == 0) {
            // The written address of a range lies inside it.
            const std::string& range = list.ranges[pick(random)];
            addresses.push_back(range.substr(0, range.find('/')));
        } else {
            // Odd indices split by family: 1, 5, 9 are IPv4 and 3, 7, 11 are IPv6. The even ones
            // take the family of the range picked.
            addresses.push_back(index % 4 == 1 ? IPv4::string(randomPublicIPv4(random)) : randomIPv6(random));
        }
    }
    return Lookups(addresses);
}

const std::string& benchmarkHostsText() {
    static const std::string* const text = [] {
        auto* made = new std::string;
        for (const auto& domain : benchmarkList().domains) *made += "0.0.0.0 " + domain + "\n";
        return made;
    }();
    return *text;
}

size_t heapInUse() {
    // glibc counts blocks it maps separately in hblkhd and not in uordblks. A large list is likely
    // to sit in such blocks, so the sum is needed.
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace fenwarden::benchmarks
