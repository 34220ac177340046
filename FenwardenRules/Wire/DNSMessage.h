#pragma once

// The few facts the filter needs of one DNS message (RFC 1035 wire format):
// its ID, whether it is a response or a plain query, the first question, and
// for a response the addresses and the alias chain that answer the question.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct DNSMessage {
    uint16_t id = 0;
    bool isResponse = false;
    // A standard query with one question and no answer or authority records.
    bool isQuery = false;
    // The first question's name, lower-cased, labels joined by "." (the root reads as "").
    std::optional<std::string> name;
    std::optional<uint16_t> type;
    // Response only: A and AAAA addresses owned by the name or one of its aliases, in answer order.
    std::vector<std::string> addresses;
    // Response only: the CNAME chain from the name, at most 8 names.
    std::vector<std::string> aliases;

    bool operator==(const DNSMessage&) const = default;

    // Reads one message (a datagram, or one message of a TCP stream without
    // its length prefix). Empty when the header or a question cannot be read;
    // faults in the answers only end the answers.
    static std::optional<DNSMessage> parse(platform::ByteSpan message);
};

}  // namespace fenwarden
