/*
 * Finds where an HTTP/1 request head ends, how its body is delimited and how far each chunk of a
 * chunked body reaches. request() works on data that starts at the request line, chunk() on data
 * that starts at a chunk-size line. Both look at no more than the first most octets and keep no
 * state between calls: an answer of more() means asking again with the same start and more data,
 * while unreadable() means that further data would not help.
 */
#include "FenwardenRules/Wire/HTTPFraming.h"

#include <string>

#include "FenwardenRules/Wire/WireText.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

using namespace wire;
using platform::ByteSpan;

// Limits that keep every number inside a signed 64-bit integer.
constexpr size_t longestContentLength = 18;
// Fifteen hex digits reach at most 2^60 - 1, which leaves room to add the size line and the line
// ends without overflow.
constexpr size_t longestChunkSize = 15;
// A chunk-size line without its CR LF is waited for only below this size.
constexpr size_t longestChunkLine = 1024;

struct HeadFacts {
    std::optional<int64_t> contentLength;
    bool hasTransferEncoding = false;
    bool chunked = false;
    bool upgrade = false;
};

// Accepts digits only, so a sign, an inner space or a comma-separated list gives no value.
// Eighteen digits stay below 10^18, well within int64_t.
std::optional<int64_t> contentLengthValue(std::string_view value) {
    if (value.empty() || value.size() > longestContentLength) return std::nullopt;
    for (char c : value)
        if (!isASCIIDigit(c)) return std::nullopt;
    return decimalInteger(value);
}

// Folds one header line into the facts; false when it makes the head unreadable.
bool readHeaderLine(std::string_view line, HeadFacts& facts) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string name = platform::text::lowercased(trimSpacesAndTabs(line.substr(0, colon)));
    const std::string value = platform::text::lowercased(trimSpacesAndTabs(line.substr(colon + 1)));
    if (name == "content-length") {
        const auto length = contentLengthValue(value);
        if (!length) return false;
        // Two different lengths leave the body's end open to interpretation.
        if (facts.contentLength && *facts.contentLength != *length) return false;
        facts.contentLength = length;
    } else if (name == "transfer-encoding") {
        facts.hasTransferEncoding = true;
        // Once set, chunked stays set, whatever later transfer-encoding lines say.
        facts.chunked = facts.chunked || value.find("chunked") != std::string::npos;
    } else if (name == "upgrade") {
        facts.upgrade = true;
    }
    return true;
}

std::optional<int64_t> chunkSize(std::string_view line) {
    // Anything from the first ";" on is a chunk extension and is ignored; without one, find()
    // gives npos and substr() keeps the whole line.
    const std::string_view size = trimSpacesAndTabs(line.substr(0, line.find(';')));
    if (size.empty() || size.size() > longestChunkSize) return std::nullopt;
    int64_t value = 0;
    for (char c : size) {
        if (!isASCIIHexDigit(c)) return std::nullopt;
        // Setting bit 0x20 maps "A" to "F" onto lower case, so one subtraction serves both. "1A"
        // gives 1, then 1 * 16 + 10 = 26.
        const int digit = isASCIIDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
        value = value * 16 + digit;
    }
    return value;
}

// The trailer section after a last chunk ends with an empty line; answers the
// octets through it.
HTTPFraming::Chunk lastChunk(ByteSpan examined, size_t dataSize, size_t trailerStart) {
    size_t position = trailerStart;
    for (;;) {
        const auto lineEnd = examined.size() - position >= 2 ? findCRLF(examined, position) : std::nullopt;
        // dataSize is the uncut size: once it reaches most, examined can grow no further and
        // waiting would never end.
        if (!lineEnd) return dataSize < HTTPFraming::most ? HTTPFraming::Chunk::more() : HTTPFraming::Chunk::unreadable();
        // For "0\r\n\r\n" the trailer starts at 3, a line end is found right there, and the answer
        // is 5 octets.
        if (*lineEnd == position) return HTTPFraming::Chunk::last(int64_t(position + 2));
        position = *lineEnd + 2;
    }
}

}  // namespace

std::optional<size_t> HTTPFraming::headEnd(ByteSpan data) {
    const auto found = find(data, "\r\n\r\n");
    if (!found) return std::nullopt;
    return *found + 4;
}

HTTPFraming HTTPFraming::request(ByteSpan data) {
    const ByteSpan examined = prefix(data, most);
    const auto end = headEnd(examined);
    if (!end) return data.size() >= most ? unreadable() : more();

    const ByteSpan head = examined.first(*end);
    if (!hasExactLineEnds(head)) return unreadable();

    // The closing blank line is cut off before splitting; it would otherwise yield empty lines,
    // which readHeaderLine() refuses for lacking a colon.
    const std::string text = platform::text::decodeUTF8(head.first(head.size() - 4));
    const auto lines = splitKeepingEmpty(text, "\r\n");
    // Runs of spaces count as one separator here, since empty pieces are dropped.
    if (splitDroppingEmpty(lines.front(), ' ').size() != 3) return unreadable();

    HeadFacts facts;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!readHeaderLine(lines[i], facts)) return unreadable();
    // Both framings at once is the classic request-smuggling ambiguity.
    if (facts.hasTransferEncoding && facts.contentLength) return unreadable();

    const Body body = facts.chunked ? Body::chunked() : Body::ofLength(facts.contentLength.value_or(0));
    return request(int64_t(*end), body, facts.upgrade);
}

HTTPFraming::Chunk HTTPFraming::chunk(ByteSpan data) {
    const ByteSpan examined = prefix(data, most);
    const auto lineEnd = findCRLF(examined);
    // Without a line end, waiting stops at longestChunkLine, long before most would be the limit.
    if (!lineEnd) return examined.size() >= longestChunkLine ? Chunk::unreadable() : Chunk::more();

    const std::string line = platform::text::decodeUTF8(examined.first(*lineEnd));
    const auto size = chunkSize(line);
    if (!size) return Chunk::unreadable();
    // The total covers the size line, its CR LF, the data and the CR LF after it: "1a" gives 2 + 2
    // + 26 + 2 = 32. It is answered from the size line alone, so the data need not have arrived.
    if (*size > 0) return Chunk::chunk(int64_t(*lineEnd) + 2 + *size + 2);
    return lastChunk(examined, data.size(), *lineEnd + 2);
}

}  // namespace fenwarden
