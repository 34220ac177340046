/*
 * Finds the host a client names in its first bytes. The first byte alone picks the path: a
 * handshake content type leads to the ClientHello reader, anything else to the HTTP head reader,
 * and a failure on the chosen path ends with no name. The HTTP path checks the request line, walks
 * the header lines to the first Host and puts its value through the server name rule. needsMore
 * chooses the path the same way and tells whether further bytes could still complete the hello or
 * head.
 */
#include "FenwardenRules/Wire/HostSniffer.h"

#include "FenwardenRules/Wire/ClientHello.h"
#include "FenwardenRules/Wire/WireText.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

using namespace wire;
using platform::ByteSpan;

constexpr uint8_t handshakeContentType = 22;
constexpr size_t httpHeadExamined = 8192;
// One below httpHeadExamined: once 8192 bytes are there, httpHost sees all it will look at, so
// waiting longer cannot change its answer.
constexpr size_t longestWaitedHead = 8191;
constexpr size_t longestMethod = 7;

size_t leadingUpperCase(std::string_view text) {
    size_t count = 0;
    while (count < text.size() && isASCIIUpper(text[count])) ++count;
    return count;
}

// "^[A-Z]{3,7} [^ ]+ HTTP/1\.[01]\r\n" at the start of the text. The target
// cannot hold a space, so it ends at the first space after the method.
bool startsWithRequestLine(std::string_view text) {
    constexpr size_t shortestMethod = 3;
    const size_t method = leadingUpperCase(text);
    if (method < shortestMethod || method > longestMethod) return false;
    if (method >= text.size() || text[method] != ' ') return false;
    const size_t targetStart = method + 1;
    const size_t targetEnd = text.find(' ', targetStart);
    if (targetEnd == std::string_view::npos || targetEnd == targetStart) return false;
    const std::string_view rest = text.substr(targetEnd);
    constexpr std::string_view version = " HTTP/1.";
    // The 3 covers the minor version digit and CR LF, which keeps the reads of rest that follow in
    // bounds.
    return rest.size() >= version.size() + 3 && rest.substr(0, version.size()) == version &&
           (rest[version.size()] == '0' || rest[version.size()] == '1') &&
           rest.substr(version.size() + 1, 2) == "\r\n";
}

// Splits at the first colon after any leading colons; exactly two non-empty
// pieces or nothing.
std::optional<std::pair<std::string_view, std::string_view>> headerPieces(std::string_view line) {
    const size_t nameStart = line.find_first_not_of(':');
    if (nameStart == std::string_view::npos) return std::nullopt;
    const size_t colon = line.find(':', nameStart);
    if (colon == std::string_view::npos || colon + 1 == line.size()) return std::nullopt;
    // "Host: a.com:80" gives "Host" and " a.com:80"; later colons stay in the value.
    return std::pair{line.substr(nameStart, colon - nameStart), line.substr(colon + 1)};
}

// Drops the port: "a.com:8080" gives "a.com" and "[::1]:443" gives "::1". Without a closing
// bracket the value is cut at its first colon, and the bracket left in it makes acceptedServerName
// refuse it.
std::string_view hostOfValue(std::string_view value) {
    if (!value.empty() && value.front() == '[') {
        const size_t close = value.find(']');
        if (close != std::string_view::npos) return value.substr(1, close - 1);
    }
    return value.substr(0, value.find(':'));
}

// Latin-1 maps each byte to one character, and every character the matcher
// and the name rule accept is ASCII, so the bytes are read as they are.
std::optional<std::string> httpHost(ByteSpan examined) {
    const std::string_view text = platform::asText(prefix(examined, httpHeadExamined));
    if (!startsWithRequestLine(text)) return std::nullopt;
    const auto lines = splitKeepingEmpty(text, "\r\n");
    for (size_t i = 1; i < lines.size(); ++i) {
        // The empty line ends the head, so a body line that looks like a Host header is not read.
        if (lines[i].empty()) return std::nullopt;
        const auto pieces = headerPieces(lines[i]);
        if (!pieces || platform::text::asciiLowercased(pieces->first) != "host") continue;
        // The first Host line decides: if its value is refused, later ones are not tried.
        return acceptedServerName(hostOfValue(trimSpacesAndTabs(pieces->second)));
    }
    return std::nullopt;
}

bool httpHeadNeedsMore(ByteSpan examined) {
    const std::string_view text = platform::asText(examined);
    const size_t letters = leadingUpperCase(text);
    if (letters == 0 || letters > longestMethod) return false;
    // Only letters so far: the method itself may be unfinished.
    if (letters == text.size()) return true;
    if (text[letters] != ' ' || text.size() > longestWaitedHead) return false;
    const size_t lineEnd = text.find("\r\n");
    if (lineEnd != std::string_view::npos) {
        constexpr size_t shortestRequestLineRest = 11;  // " / HTTP/1.1" after the method
        if (lineEnd < letters + shortestRequestLineRest) return false;
        // With "GET / HTTP/1.1" the CR LF is at 14, so the eight bytes from 5 are " HTTP/1." and
        // the byte at 13 is the minor digit. The length test above keeps both subtractions from
        // wrapping.
        if (text.substr(lineEnd - 9, 8) != " HTTP/1." || (text[lineEnd - 1] != '0' && text[lineEnd - 1] != '1'))
            return false;
    }
    return text.find("\r\n\r\n") == std::string_view::npos;
}

}  // namespace

namespace HostSniffer {

std::optional<std::string> host(ByteSpan data) {
    const ByteSpan examined = prefix(data, examinedBytes);
    if (!examined.empty() && examined[0] == handshakeContentType) {
        auto hello = ClientHello::read(examined);
        return hello ? std::move(hello->serverName) : std::nullopt;
    }
    return httpHost(examined);
}

bool needsMore(ByteSpan data) {
    if (data.empty() || data.size() >= examinedBytes) return false;
    if (data[0] == handshakeContentType) {
        const auto assembly = ClientHello::assemble(data);
        return assembly && assembly->incomplete;
    }
    return httpHeadNeedsMore(data);
}

bool hidesName(ByteSpan data) {
    const auto hello = ClientHello::read(prefix(data, examinedBytes));
    return hello && hello->hidden;
}

}  // namespace HostSniffer
}  // namespace fenwarden
