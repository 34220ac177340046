/*
 * Takes one raw HTTP reply apart by plain text search: status, headers, body, and the address that
 * an echo or trace page reports. The head ends at the first empty line, and that same boundary
 * decides what counts as header and what as body. statusCode, header and body take the whole
 * reply, while echoAddress and traceAddress expect text that body has already cut out and
 * unchunked. isComplete instead looks at the bytes received so far and tells whether the head and
 * the announced body have arrived.
 */
#include "FilterExtension/Records/SiteProbe/ReplyReaders.h"

#include <cstdint>
#include <utility>

#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/SiteProbe/ReplyText.h"
#include "Platform/Text/Text.h"

namespace fenwarden::SiteProbe {

namespace detail {

std::string_view trimSpacesAndTabs(std::string_view text) {
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace detail

namespace {

using namespace detail;

constexpr std::string_view chunkedCoding = "transfer-encoding: chunked";
constexpr std::string_view currentAddressLabel = "Current IP Address:";

// Without an empty line the search gives npos and substr keeps the whole text, so header can still
// read a head that was cut short.
std::string_view headOf(std::string_view reply) { return reply.substr(0, reply.find(headEnd)); }

bool isChunked(std::string_view head) {
    return platform::text::asciiLowercased(head).find(chunkedCoding) != std::string::npos;
}

// Chunk sizes far beyond any reply the probe keeps are as good as unreadable.
std::string decodeChunked(std::string_view rest) {
    std::string result;
    while (true) {
        auto end = rest.find(lineEnd);
        // A size line that is missing its CR LF or is empty ends the decoding; what was gathered
        // so far is kept.
        if (end == std::string_view::npos || end == 0) break;
        auto sizeLine = rest.substr(0, end);
        // Anything from a semicolon on is a chunk extension and is cut off: "1a;x=y" reads as
        // hexadecimal 1a, 26 bytes.
        auto size = parseSignedInteger<int64_t>(trimSpacesAndTabs(sizeLine.substr(0, sizeLine.find(';'))), 16);
        // Size 0 marks the last chunk, so trailer lines after it never reach the result.
        if (!size || *size < 1) break;
        rest.remove_prefix(end + lineEnd.size());
        // Compared as 64-bit before narrowing to size_t, so a huge size cannot wrap to a small
        // one. A chunk cut short yields the bytes that are there.
        auto chunk = rest.substr(0, uint64_t(*size) < rest.size() ? size_t(*size) : rest.size());
        result.append(chunk);
        rest.remove_prefix(chunk.size());
        if (rest.starts_with(lineEnd)) rest.remove_prefix(lineEnd.size());
    }
    return result;
}

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    auto lines = platform::text::splitLines(text);
    std::erase_if(lines, [](std::string_view line) { return line.empty(); });
    return lines;
}

std::optional<std::string> publicAddress(std::string_view text) {
    if (!IPInfo::isPublicAddress(text)) return std::nullopt;
    return std::string(text);
}

bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDottedDigit(char c) { return (c >= '0' && c <= '9') || c == '.'; }

// The first "Current IP Address:\s*[0-9.]+" by hand: a regular expression
// engine may recurse once per character of a large page.
std::optional<std::string_view> firstCurrentAddressMatch(std::string_view body) {
    // A label with no digits behind it does not end the search; it goes on one character further,
    // so an earlier heading cannot hide the real value.
    for (auto at = body.find(currentAddressLabel); at != std::string_view::npos;
         at = body.find(currentAddressLabel, at + 1)) {
        size_t position = at + currentAddressLabel.size();
        while (position < body.size() && isRegexSpace(body[position])) ++position;
        size_t digits = position;
        while (digits < body.size() && isDottedDigit(body[digits])) ++digits;
        if (digits > position) return body.substr(at, digits - at);
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> statusCode(std::string_view reply) {
    auto firstLine = reply.substr(0, reply.find(lineEnd));
    if (!firstLine.starts_with("HTTP/")) return std::nullopt;
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200", then stops. Empty pieces are dropped, so
    // doubled spaces do not shift the code out of second place.
    while (start <= firstLine.size() && pieces.size() < 2) {
        auto space = firstLine.find(' ', start);
        auto piece = firstLine.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (!piece.empty()) pieces.push_back(piece);
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (pieces.size() < 2) return std::nullopt;
    return parseSignedInteger<int>(pieces[1], 10);
}

std::optional<std::string> header(std::string_view name, std::string_view reply) {
    // The colon belongs to the key, so asking for "Content" does not match a "Content-Length"
    // line.
    const std::string key = platform::text::asciiLowercased(name) + ":";
    std::optional<std::string> value;
    bool statusLine = true;
    forEachHeadLine(headOf(reply), [&](std::string_view line) {
        if (std::exchange(statusLine, false)) return true;
        if (!platform::text::asciiLowercased(line).starts_with(key)) return true;
        // Only the comparison is lowercased; the value is cut from the original line and keeps its
        // case.
        value = std::string(trimSpacesAndTabs(line.substr(key.size())));
        return false;
    });
    return value;
}

std::string body(std::string_view reply) {
    auto end = reply.find(headEnd);
    if (end == std::string_view::npos) return {};
    auto rest = reply.substr(end + headEnd.size());
    // Only the head is searched for the coding, so a page that merely mentions it is not decoded.
    if (isChunked(reply.substr(0, end))) return decodeChunked(rest);
    return std::string(rest);
}

std::optional<std::string> echoAddress(std::string_view body) {
    auto lines = nonEmptyLines(body);
    if (!lines.empty()) {
        auto first = lines.front();
        auto begin = first.find_first_not_of(" \t\"");
        if (begin != std::string_view::npos) {
            // begin was found, so a last such character exists too and the length is at least 1.
            auto bare = first.substr(begin, first.find_last_not_of(" \t\"") - begin + 1);
            if (auto address = publicAddress(bare)) return address;
        }
    }
    // Reached when the first line is no public address, as with an HTML page.
    auto match = firstCurrentAddressMatch(body);
    if (!match) return std::nullopt;
    // Behind the label the match holds only white space, digits and dots, so the last colon is the
    // label's own.
    return publicAddress(trimSpacesAndTabs(match->substr(match->rfind(':') + 1)));
}

std::optional<std::string> traceAddress(std::string_view body) {
    for (auto line : nonEmptyLines(body)) {
        if (!line.starts_with("ip=")) continue;
        if (auto address = publicAddress(trimSpacesAndTabs(line.substr(3)))) return address;
    }
    return std::nullopt;
}

bool isComplete(platform::ByteSpan received) {
    auto text = platform::asText(received);
    auto end = text.find(headEnd);
    if (end == std::string_view::npos) return false;
    const std::string head = platform::text::asciiLowercased(platform::text::decodeUTF8(received.first(end)));
    const size_t bodySize = text.size() - end - headEnd.size();

    // Three states: empty without a Content-Length line, false while the body is short or the
    // length unreadable, true once enough has arrived. An unreadable length therefore does not
    // fall back to the chunked test.
    std::optional<bool> byLength;
    forEachHeadLine(head, [&](std::string_view line) {
        constexpr std::string_view lengthKey = "content-length:";
        if (!line.starts_with(lengthKey)) return true;
        auto length = parseSignedInteger<int64_t>(platform::text::trimWhitespace(line.substr(lengthKey.size())), 10);
        // Zero or less needs no body and is complete at once; testing that first also keeps a
        // negative length from becoming a huge unsigned one.
        byLength = length && (*length <= 0 || uint64_t(*length) <= bodySize);
        return false;
    });
    if (byLength) return *byLength;
    // The closing "0", CR LF, CR LF is 5 bytes, and all of them must lie in the body. Otherwise a
    // head whose last header value ends in 0 would look finished before any body arrived.
    return head.find(chunkedCoding) != std::string::npos && text.ends_with("0\r\n\r\n") &&
           bodySize >= 5;
}

}  // namespace fenwarden::SiteProbe
