#include "FenwardenRules/Policy/ReverseZone.h"

#include <charconv>
#include <vector>

#include "FenwardenRules/Addresses/IPv6.h"

namespace fenwarden::ReverseZone {

namespace {

constexpr size_t ipv4Numbers = 4;
constexpr size_t ipv6Digits = 32;

std::vector<std::string_view> labelsOf(std::string_view name) {
    std::vector<std::string_view> labels;
    for (size_t start = 0; start <= name.size();) {
        size_t dot = std::min(name.find('.', start), name.size());
        if (dot > start) labels.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    return labels;
}

// A decimal integer with an optional sign, as a 64-bit number.
std::optional<long long> decimal(std::string_view label) {
    if (label.starts_with('+')) {
        label.remove_prefix(1);
        if (label.starts_with('-')) return std::nullopt;
    }
    if (label.empty()) return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(label.data(), label.data() + label.size(), value);
    if (error != std::errc() || end != label.data() + label.size()) return std::nullopt;
    return value;
}

bool isHexDigit(std::string_view label) {
    if (label.size() != 1) return false;
    char c = label[0];
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Labels are read from the one next to the zone leftwards: that one holds the
// most significant part of the address.
NamedAddress ipv4Address(const std::vector<std::string_view>& labels, size_t zoneStart) {
    std::string address;
    size_t taken = 0;
    for (size_t index = zoneStart; index-- > 0 && taken < ipv4Numbers; ++taken) {
        auto number = decimal(labels[index]);
        if (!number) break;
        if (taken > 0) address += '.';
        address += std::to_string(*number);
    }
    for (size_t filled = taken; filled < ipv4Numbers; ++filled) address += filled == 0 ? "0" : ".0";
    return {address, taken == ipv4Numbers};
}

std::optional<NamedAddress> ipv6Address(const std::vector<std::string_view>& labels, size_t zoneStart) {
    std::string digits;
    for (size_t index = zoneStart; index-- > 0 && digits.size() < ipv6Digits;) {
        if (!isHexDigit(labels[index])) break;
        digits += labels[index];
    }
    bool complete = digits.size() == ipv6Digits;
    digits.resize(ipv6Digits, '0');
    std::string address;
    for (size_t group = 0; group < ipv6Digits / 4; ++group) {
        if (group > 0) address += ':';
        address += digits.substr(group * 4, 4);
    }
    if (!IPv6::parse(address)) return std::nullopt;
    return NamedAddress{address, complete};
}

}  // namespace

std::optional<NamedAddress> namedAddress(std::string_view name) {
    bool ipv4 = name.ends_with(".in-addr.arpa"), ipv6 = name.ends_with(".ip6.arpa");
    if (!ipv4 && !ipv6) return std::nullopt;
    std::vector<std::string_view> labels = labelsOf(name);
    size_t zoneStart = labels.size() - 2;  // the "in-addr" or "ip6" label
    return ipv4 ? ipv4Address(labels, zoneStart) : ipv6Address(labels, zoneStart);
}

}  // namespace fenwarden::ReverseZone
