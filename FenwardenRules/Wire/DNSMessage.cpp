#include "FenwardenRules/Wire/DNSMessage.h"

#include <map>
#include <set>
#include <string_view>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

using platform::ByteSpan;
using platform::readBigEndian16;

constexpr size_t headerLength = 12;
constexpr size_t questionTrailer = 4;     // QTYPE, QCLASS
constexpr size_t recordFixedLength = 10;  // TYPE, CLASS, TTL, RDLENGTH
constexpr size_t mostPointers = 16;
constexpr size_t longestName = 255;
constexpr size_t mostAliases = 8;
constexpr uint16_t typeA = 1;
constexpr uint16_t typeCNAME = 5;
constexpr uint16_t typeAAAA = 28;

struct ReadName {
    std::string text;  // empty unless asked for
    size_t next = 0;   // where reading goes on after the name
};

// Reads a possibly compressed name at start. Pointers may go anywhere in the
// message, backwards or forwards; the pointer limit ends loops and the length
// limit bounds the labels.
std::optional<ReadName> readName(ByteSpan message, size_t start, bool wantText) {
    size_t total = 1;  // the final zero octet
    size_t pointers = 0;
    std::optional<size_t> resume;
    size_t position = start;
    std::string joined;
    for (;;) {
        if (position >= message.size()) return std::nullopt;
        const uint8_t length = message[position];
        if (length == 0) break;
        if (length >= 0xC0) {
            if (message.size() - position < 2 || pointers == mostPointers) return std::nullopt;
            const size_t target = (size_t(length & 0x3F) << 8) | message[position + 1];
            if (target >= message.size()) return std::nullopt;
            if (pointers == 0) resume = position + 2;
            ++pointers;
            position = target;
            continue;
        }
        if (length >= 0x40) return std::nullopt;
        total += length + 1;
        if (total > longestName || message.size() - position - 1 < length) return std::nullopt;
        if (wantText) {
            if (total != size_t(length) + 2) joined.push_back('.');  // not the first label
            joined += platform::text::decodeUTF8(message.subspan(position + 1, length));
        }
        position += 1 + size_t(length);
    }
    ReadName name;
    if (wantText) name.text = platform::text::lowercased(joined);
    name.next = resume.value_or(position + 1);
    return name;
}

std::string withoutTrailingDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

struct Answers {
    std::vector<std::pair<std::string, std::string>> addresses;  // owner, address text
    std::map<std::string, std::string> cnames;                   // owner to target; the first wins
};

// Gathers the answer records until the count is reached or one cannot be read.
Answers readAnswers(ByteSpan message, size_t position, size_t count) {
    Answers answers;
    for (size_t i = 0; i < count; ++i) {
        auto owner = readName(message, position, true);
        if (!owner || message.size() - owner->next < recordFixedLength) break;
        const uint16_t type = readBigEndian16(&message[owner->next]);
        const size_t dataLength = readBigEndian16(&message[owner->next + 8]);
        const size_t dataStart = owner->next + recordFixedLength;
        if (message.size() - dataStart < dataLength) break;
        const ByteSpan data = message.subspan(dataStart, dataLength);
        if (type == typeA && data.size() == 4) {
            answers.addresses.emplace_back(std::move(owner->text), IPv4::string(platform::readBigEndian32(data.data())));
        } else if (type == typeAAAA && data.size() == 16) {
            answers.addresses.emplace_back(std::move(owner->text), IPv6::string(data));
        } else if (type == typeCNAME) {
            if (auto target = readName(message, dataStart, true))
                answers.cnames.try_emplace(std::move(owner->text), std::move(target->text));
        }
        position = dataStart + dataLength;
    }
    return answers;
}

// Follows the alias chain from the question name and keeps the addresses of
// every name on it.
void resolve(DNSMessage& result, const Answers& answers) {
    std::string current = withoutTrailingDot(*result.name);
    std::set<std::string> seen = {current};
    while (result.aliases.size() < mostAliases) {
        const auto target = answers.cnames.find(current);
        if (target == answers.cnames.end()) break;
        std::string alias = withoutTrailingDot(target->second);
        if (!seen.insert(alias).second) break;  // a loop
        result.aliases.push_back(alias);
        current = std::move(alias);
    }
    for (const auto& [owner, address] : answers.addresses)
        if (seen.count(withoutTrailingDot(owner))) result.addresses.push_back(address);
}

}  // namespace

std::optional<DNSMessage> DNSMessage::parse(ByteSpan message) {
    if (message.size() < headerLength) return std::nullopt;
    DNSMessage result;
    result.id = readBigEndian16(&message[0]);
    result.isResponse = (message[2] & 0x80) != 0;
    const size_t questionCount = readBigEndian16(&message[4]);
    const size_t answerCount = readBigEndian16(&message[6]);
    const size_t authorityCount = readBigEndian16(&message[8]);
    // QR 0 and OPCODE 0; the AA, TC and RD bits may be anything.
    result.isQuery = message[2] <= 7 && questionCount == 1 && answerCount == 0 && authorityCount == 0;

    size_t position = headerLength;
    for (size_t i = 0; i < questionCount; ++i) {
        const bool first = i == 0;
        auto name = readName(message, position, first);
        if (!name || message.size() - name->next < questionTrailer) return std::nullopt;
        if (first) {
            result.name = std::move(name->text);
            result.type = readBigEndian16(&message[name->next]);
        }
        position = name->next + questionTrailer;
    }

    if (result.isResponse && result.name) resolve(result, readAnswers(message, position, answerCount));
    return result;
}

}  // namespace fenwarden
