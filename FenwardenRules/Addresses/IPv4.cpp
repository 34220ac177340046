/*
 * Converts between dotted text and 32-bit addresses and tells whether an address falls in one of a
 * fixed table of local networks. The functions keep no state and share only the numeric form,
 * first number in the top byte.
 */
#include "FenwardenRules/Addresses/IPv4.h"

#include <array>

namespace fenwarden::IPv4 {

namespace {

struct LocalNetwork {
    uint32_t network;
    int prefix;
};

constexpr uint32_t quad(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// Tested in this order; 0.0.0.0/8 is local here, unlike the policy's table.
constexpr std::array<LocalNetwork, 10> localNetworks{{
    {quad(10, 0, 0, 0), 8},
    {quad(172, 16, 0, 0), 12},
    {quad(192, 168, 0, 0), 16},
    {quad(127, 0, 0, 0), 8},
    {quad(169, 254, 0, 0), 16},
    {quad(100, 64, 0, 0), 10},
    {quad(192, 0, 0, 0), 29},
    {quad(224, 0, 0, 0), 4},
    {quad(255, 255, 255, 255), 32},
    {quad(0, 0, 0, 0), 8},
}};

bool samePrefix(uint32_t a, uint32_t b, int prefix) {
    if (prefix == 0) return true;
    uint32_t mask = ~uint32_t(0) << (32 - prefix);
    return (a & mask) == (b & mask);
}

}  // namespace

std::optional<uint32_t> parse(std::string_view text) {
    uint32_t address = 0;
    int finishedGroups = 0;
    uint32_t group = 0;
    int digits = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            group = group * 10 + uint32_t(c - '0');
            // Checked after each digit, so group can never grow far enough to overflow.
            if (++digits > 3 || group > 255) return std::nullopt;
        } else if (c == '.') {
            // Refuses an empty group, as in "1..2.3", and a fourth dot.
            if (digits == 0 || finishedGroups == 3) return std::nullopt;
            address = (address << 8) | group;
            ++finishedGroups;
            group = 0;
            digits = 0;
        } else {
            return std::nullopt;
        }
    }
    // No dot follows the last group, so it is still pending here and is joined below. Empty text
    // fails on this test.
    if (finishedGroups != 3 || digits == 0) return std::nullopt;
    return (address << 8) | group;
}

std::string string(uint32_t address) {
    std::string text;
    text.reserve(15);
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address >> shift) & 0xff);
        if (shift > 0) text += '.';
    }
    return text;
}

bool isLocal(uint32_t address) {
    for (const auto& local : localNetworks) {
        if (samePrefix(address, local.network, local.prefix)) return true;
    }
    return false;
}

}  // namespace fenwarden::IPv4
