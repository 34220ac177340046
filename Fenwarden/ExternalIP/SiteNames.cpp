/*
 * Finds which entries of a list cover a host or an address. The constructor sorts the entries
 * once: they all go into an ordered set of names, and those with a slash also become parsed ranges
 * or, if they do not parse, site lists of one entry each. A query is first brought to a comparable
 * form and then takes one of two paths: an address is held against the ranges, a name is cut at
 * its dots and its parents are looked up in the set.
 */
#include "Fenwarden/ExternalIP/SiteNames.h"

#include <algorithm>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Addresses/NAT64.h"
#include "Platform/Text/Text.h"

namespace fenwarden::SiteNames {

namespace {

// Lower case without one trailing dot: how hosts are compared.
std::string comparableHost(std::string_view host) {
    std::string lower = platform::text::lowercased(host);
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    return lower;
}

bool isAddress(std::string_view text) { return IPv4::parse(text) || IPv6::parse(text); }

// The highest byte comes first, so 0x0A000001 becomes 10, 0, 0, 1 and a prefix covers the front of
// the array.
platform::Bytes bytesOf(uint32_t address) {
    return {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address)};
}

// Plain decimal digits, no sign; leading zeros allowed. Stops counting once
// past any prefix length, so long digit runs cannot overflow.
std::optional<int> prefixLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The cap of 1000 lies above 128, the longest length parseRange accepts, so a capped
        // number is still refused there; the next step reaches at most 10009.
        value = std::min(value * 10 + (c - '0'), 1000);
    }
    return value;
}

std::optional<Cover::Range> parseRange(const std::string& entry) {
    const size_t slash = entry.find('/');
    if (slash == 0 || slash + 1 >= entry.size()) return std::nullopt;
    auto bytes = addressBytes(std::string_view(entry).substr(0, slash));
    auto bits = prefixLength(std::string_view(entry).substr(slash + 1));
    if (!bytes || !bits || *bits > int(8 * bytes->size())) return std::nullopt;
    return Cover::Range{entry, std::move(*bytes), *bits};
}

}  // namespace

std::string normalizedHost(std::string_view host) {
    std::string normalized = comparableHost(host);
    if (isAddress(normalized)) return normalized;
    constexpr std::string_view prefix = "www.";
    if (normalized.starts_with(prefix) && normalized.find('.', prefix.size()) != std::string::npos) {
        return normalized.substr(prefix.size());
    }
    return normalized;
}

std::optional<platform::Bytes> addressBytes(std::string_view text) {
    if (auto v4 = IPv4::parse(text)) return bytesOf(*v4);
    if (auto v6 = IPv6::parse(text)) return platform::Bytes(v6->begin(), v6->end());
    return std::nullopt;
}

bool prefixMatches(platform::ByteSpan address, platform::ByteSpan bytes, int bits) {
    // Addresses of different families do not match, whatever the length; with 0 bits, two of the
    // same family do.
    if (address.size() != bytes.size() || bits < 0 || size_t(bits) > 8 * bytes.size()) return false;
    const size_t whole = size_t(bits) / 8;
    for (size_t index = 0; index < whole; ++index) {
        if (address[index] != bytes[index]) return false;
    }
    const int rest = bits % 8;
    // Also keeps the last line inside the array: a full 32 bits gives `whole` = 4, one past the
    // last byte.
    if (rest == 0) return true;
    // For a length of 20, `whole` is 2 and `rest` is 4, so the mask 0xF0 compares the upper half
    // of the third byte.
    const auto mask = uint8_t(0xFF << (8 - rest));
    return (address[whole] & mask) == (bytes[whole] & mask);
}

Cover::Cover(const std::vector<std::string>& entries) : names_(entries.begin(), entries.end()) {
    std::string withSlash;
    for (const auto& entry : entries) {
        if (entry.find('/') == std::string::npos) continue;
        withSlash += entry;
        withSlash += '\n';
        if (auto range = parseRange(entry)) {
            ranges_.push_back(std::move(*range));
        } else {
            // Both vectors must grow together, because rangesCovering uses one index for the two.
            others_.push_back(entry);
            otherLists_.emplace_back(entry);
        }
    }
    anyRange_ = SiteList(withSlash);
}

std::vector<std::string> Cover::entries(std::string_view covering) const {
    std::string host = comparableHost(covering);
    const auto bytes = addressBytes(host);
    if (!bytes) host = SiteList::asciiName(host).value_or(host);
    std::vector<std::string> found;
    if (names_.contains(host)) found.push_back(host);
    const auto covered = bytes ? rangesCovering(host, *bytes) : domainsCovering(host);
    found.insert(found.end(), covered.begin(), covered.end());
    return found;
}

std::vector<std::string> Cover::rangesCovering(std::string_view address, const platform::Bytes& bytes) const {
    std::vector<std::string> found;
    // One question to the joined list spares an uncovered address the walk through the single
    // entries.
    if (!anyRange_.containsIp(address)) return found;
    // An IPv6 address that carries an IPv4 address is tested in both forms, so IPv4 ranges can
    // cover it too.
    const auto embedded = NAT64::embedded(bytes);
    const auto embeddedBytes = embedded ? std::optional(bytesOf(*embedded)) : std::nullopt;
    for (const auto& range : ranges_) {
        if (prefixMatches(bytes, range.bytes, range.bits) ||
            (embeddedBytes && prefixMatches(*embeddedBytes, range.bytes, range.bits))) {
            found.push_back(range.entry);
        }
    }
    for (size_t index = 0; index < others_.size(); ++index) {
        if (otherLists_[index].containsIp(address)) found.push_back(others_[index]);
    }
    return found;
}

std::vector<std::string> Cover::domainsCovering(std::string_view name) const {
    std::vector<std::string> found;
    // "a.b.example.com" asks for "b.example.com", "example.com" and "com", nearest parent first;
    // the full name was already looked up by the caller.
    for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
        const auto parent = name.substr(dot + 1);
        if (names_.contains(parent)) found.emplace_back(parent);
    }
    return found;
}

}  // namespace fenwarden::SiteNames
