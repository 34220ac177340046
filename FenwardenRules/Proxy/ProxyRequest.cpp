#include "FenwardenRules/Proxy/ProxyRequest.h"

#include <algorithm>
#include <optional>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Wire/HTTPFraming.h"
#include "FenwardenRules/Wire/WireText.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

using namespace wire;
using platform::ByteSpan;
using platform::readBigEndian16;
using Stage = ProxyRequest::Stage;

constexpr uint8_t socks4Version = 4;
constexpr uint8_t socks5Version = 5;
constexpr uint8_t socks5LoginVersion = 1;
constexpr uint8_t tlsHandshake = 22;
constexpr uint8_t commandConnect = 1;
constexpr uint8_t commandBind = 2;
constexpr uint8_t commandUDPAssociate = 3;
constexpr size_t longestMethod = 20;
constexpr size_t longestScheme = 32;

std::string lowercasedText(ByteSpan bytes) { return platform::text::lowercased(platform::text::decodeUTF8(bytes)); }

ProxyRequest socks5Login(ByteSpan bytes) {
    if (bytes.size() < 2 || bytes.size() < size_t(bytes[1]) + 3) return ProxyRequest::more();
    const size_t length = size_t(bytes[1]) + bytes[size_t(bytes[1]) + 2] + 3;
    if (bytes.size() < length) return ProxyRequest::more();
    return ProxyRequest::skip(length, Stage::socks5);
}

ProxyRequest socks5Request(ByteSpan bytes) {
    if (bytes.size() < 5) return ProxyRequest::more();
    size_t portAt;
    switch (bytes[3]) {
    case 1: portAt = 8; break;                 // IPv4
    case 3: portAt = 5 + size_t(bytes[4]); break;  // name of bytes[4] octets
    case 4: portAt = 20; break;                // IPv6
    default: return ProxyRequest::unreadable();
    }
    const size_t length = portAt + 2;
    if (bytes.size() < length) return ProxyRequest::more();
    switch (bytes[1]) {
    case commandConnect: break;
    case commandBind: return ProxyRequest::bind();
    case commandUDPAssociate: return ProxyRequest::udp();
    default: return ProxyRequest::unreadable();
    }
    std::string host;
    if (bytes[3] == 1) host = IPv4::string(platform::readBigEndian32(&bytes[4]));
    if (bytes[3] == 3) host = lowercasedText(bytes.subspan(5, bytes[4]));
    if (bytes[3] == 4) host = IPv6::string(bytes.subspan(4, 16));
    if (host.empty()) return ProxyRequest::unreadable();
    return ProxyRequest::target(std::move(host), std::to_string(readBigEndian16(&bytes[portAt])), length, true);
}

// A SOCKS5 message after the greeting: a login or a request.
ProxyRequest socks5Message(ByteSpan bytes) {
    if (bytes[0] == socks5LoginVersion) return socks5Login(bytes);
    if (bytes[0] == socks5Version) return socks5Request(bytes);
    return ProxyRequest::unreadable();
}

ProxyRequest socks5Greeting(ByteSpan bytes) {
    if (bytes.size() < 2) return ProxyRequest::more();
    const size_t methods = bytes[1];
    if (methods == 0) return ProxyRequest::malformed();
    if (bytes.size() < methods + 2) return ProxyRequest::more();
    return ProxyRequest::skip(methods + 2, Stage::socks5);
}

std::optional<size_t> zeroByte(ByteSpan bytes, size_t from) {
    const auto found = std::find(bytes.begin() + ptrdiff_t(from), bytes.end(), 0);
    if (found == bytes.end()) return std::nullopt;
    return size_t(found - bytes.begin());
}

ProxyRequest socks4Request(ByteSpan bytes, bool growing) {
    const ProxyRequest fallback = growing ? ProxyRequest::more() : ProxyRequest::unreadable();
    constexpr size_t fixedLength = 8;
    if (bytes.size() <= fixedLength) return ProxyRequest::more();
    const auto userEnd = zeroByte(bytes, fixedLength);
    if (!userEnd) return fallback;

    std::string host;
    size_t length;
    // 0.0.0.x with x not 0 announces a name after the user id (SOCKS4a).
    const bool announcesName = bytes[4] == 0 && bytes[5] == 0 && bytes[6] == 0 && bytes[7] != 0;
    if (!announcesName) {
        host = IPv4::string(platform::readBigEndian32(&bytes[4]));
        length = *userEnd + 1;
    } else {
        const auto nameEnd = zeroByte(bytes, *userEnd + 1);
        if (!nameEnd) return fallback;
        host = lowercasedText(bytes.subspan(*userEnd + 1, *nameEnd - *userEnd - 1));
        length = *nameEnd + 1;
    }
    if (bytes[1] == commandBind) return ProxyRequest::bind();
    if (bytes[1] != commandConnect || host.empty()) return ProxyRequest::unreadable();
    return ProxyRequest::target(std::move(host), std::to_string(readBigEndian16(&bytes[2])), length, true);
}

struct Authority {
    std::string host;
    std::string port;
};

// host[:port] or [IPv6][:port]; a bare IPv6 address (two or more colons) is all host.
std::optional<Authority> readAuthority(std::string_view text, std::optional<std::string_view> defaultPort) {
    std::string_view host;
    std::optional<std::string_view> port = defaultPort;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() == ':') {
            port = rest.substr(1);
        } else if (!rest.empty()) {
            return std::nullopt;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const size_t colon = text.find(':');
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    } else {
        host = text;
    }
    if (host.empty() || !port) return std::nullopt;
    auto number = portText(*port);
    if (!number) return std::nullopt;
    return Authority{platform::text::lowercased(host), std::move(*number)};
}

bool isScheme(std::string_view scheme) {
    if (scheme.empty() || scheme.size() > longestScheme) return false;
    const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isLetter(scheme.front())) return false;
    return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
        return isLetter(c) || isASCIIDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

std::string_view defaultPortOfScheme(const std::string& scheme) {
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return "80";
}

// The absolute form "scheme://[user@]authority/path": the destination is in
// the request line itself, so no complete head is needed.
std::optional<ProxyRequest> absoluteFormTarget(std::string_view target, size_t examined) {
    const size_t separator = target.find("://");
    if (separator == std::string_view::npos || !isScheme(target.substr(0, separator))) return std::nullopt;
    std::string_view authority = target.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto pieces = splitDroppingEmpty(authority, '@');
    if (!pieces.empty()) authority = pieces.back();
    const auto read = readAuthority(authority, defaultPortOfScheme(platform::text::asciiLowercased(target.substr(0, separator))));
    if (!read) return ProxyRequest::malformed();
    return ProxyRequest::target(read->host, read->port, examined, false);
}

bool holdsOnlyRequestLineBytes(ByteSpan bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte < 0x80 && (byte >= 0x20 || byte == '\t'); });
}

bool isUpperCaseWord(std::string_view text) { return std::all_of(text.begin(), text.end(), isASCIIUpper); }

// Two Host headers, or both body framings, make the destination or the body ambiguous.
bool hasAmbiguousHeaders(const std::string& headText) {
    const auto lines = splitKeepingEmpty(headText, "\r\n");
    size_t hosts = 0;
    bool contentLength = false, transferEncoding = false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string name = platform::text::lowercased(trimSpacesAndTabs(lines[i].substr(0, lines[i].find(':'))));
        hosts += name == "host";
        contentLength = contentLength || name == "content-length";
        transferEncoding = transferEncoding || name == "transfer-encoding";
    }
    return hosts > 1 || (contentLength && transferEncoding);
}

ProxyRequest hostFormTarget(const std::string& text, size_t examined, const std::set<std::string>& proxy) {
    const auto lines = splitKeepingEmpty(text, "\r\n");
    for (size_t i = 1; i < lines.size(); ++i) {
        if (platform::text::asciiLowercased(lines[i].substr(0, 5)) != "host:") continue;
        const auto authority = readAuthority(trimSpacesAndTabs(lines[i].substr(5)), "80");
        if (!authority || proxy.count(authority->host) || ProxyRequest::isLocal(authority->host))
            return ProxyRequest::device();
        return ProxyRequest::target(authority->host, authority->port, examined, false);
    }
    return ProxyRequest::device();
}

ProxyRequest httpRequest(ByteSpan bytes, bool growing, const std::set<std::string>& proxy) {
    const ProxyRequest failure = ProxyRequest::looksLikeRequest(bytes) ? ProxyRequest::malformed() : ProxyRequest::unreadable();
    const std::string text = platform::text::decodeUTF8(bytes);
    const size_t lineEnd = text.find("\r\n");
    if (lineEnd == std::string::npos) {
        if (!holdsOnlyRequestLineBytes(bytes)) return failure;
        return growing ? ProxyRequest::more() : failure;
    }

    const auto headEnd = HTTPFraming::headEnd(bytes);
    if (!hasExactLineEnds(bytes.first(headEnd.value_or(bytes.size())))) return failure;

    const auto parts = splitDroppingEmpty(std::string_view(text).substr(0, lineEnd), ' ');
    if (parts.size() != 3 || parts[2].substr(0, 5) != "HTTP/" || !isUpperCaseWord(parts[0])) return failure;
    if (headEnd && hasAmbiguousHeaders(platform::text::decodeUTF8(bytes.first(*headEnd))))
        return ProxyRequest::malformed();

    if (parts[0] == "CONNECT") {
        const auto authority = readAuthority(parts[1], std::nullopt);
        if (!authority) return ProxyRequest::malformed();
        if (!headEnd) return growing ? ProxyRequest::more() : ProxyRequest::unreadable();
        return ProxyRequest::target(authority->host, authority->port, *headEnd, true);
    }
    if (auto absolute = absoluteFormTarget(parts[1], bytes.size())) return std::move(*absolute);
    if (text.find("\r\n\r\n") == std::string::npos) return growing ? ProxyRequest::more() : ProxyRequest::unreadable();
    return hostFormTarget(text, bytes.size(), proxy);
}

bool isHexadecimal(std::string_view text) { return std::all_of(text.begin(), text.end(), isASCIIHexDigit); }
bool isDecimal(std::string_view text) { return std::all_of(text.begin(), text.end(), isASCIIDigit); }

}  // namespace

ProxyRequest ProxyRequest::read(ByteSpan data, Stage stage, const std::set<std::string>& proxy) {
    const ByteSpan bytes = prefix(data, most);
    const bool growing = data.size() < most;
    if (bytes.empty()) return more();

    if (stage == Stage::socks5) {
        const ProxyRequest message = socks5Message(bytes);
        return message.kind == Kind::unreadable ? malformed() : message;
    }
    switch (bytes[0]) {
    case socks4Version: {
        const ProxyRequest request = socks4Request(bytes, growing);
        return request.kind == Kind::unreadable ? malformed() : request;
    }
    case tlsHandshake:
        if (bytes.size() < 2) return more();
        return bytes[1] == 3 ? device() : unreadable();
    case socks5Version:
        return socks5Greeting(bytes);
    default:
        return httpRequest(bytes, growing, proxy);
    }
}

bool ProxyRequest::looksLikeRequest(ByteSpan data) {
    const std::string_view text = platform::asText(prefix(data, longestMethod + 1));
    const size_t letters = std::find_if_not(text.begin(), text.end(), isASCIIUpper) - text.begin();
    return letters >= 1 && letters <= longestMethod && letters < text.size() && text[letters] == ' ';
}

bool ProxyRequest::isLocal(std::string_view host) {
    if (const auto address = IPv4::parse(host)) return IPv4::isLocal(*address);
    if (const auto address = IPv6::parse(host)) return IPv6::isLocal(*address);
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const std::string name = platform::text::lowercased(host);
    const bool hexPrefix = name.starts_with("0x");
    const std::string_view rest = hexPrefix ? std::string_view(name).substr(2) : std::string_view(name);
    // Numbers in any base are addresses in disguise, never local names.
    if (!rest.empty() && isHexadecimal(rest) && (hexPrefix || isDecimal(rest))) return false;
    return Policy::isLocalName(name);
}

bool ProxyRequest::isAmbiguousAddress(std::string_view text) {
    const auto pieces = splitKeepingEmpty(text, ".");
    if (pieces.size() < 2) return false;
    for (std::string_view piece : pieces)
        if (piece.empty() || !isDecimal(piece)) return false;
    return std::any_of(pieces.begin(), pieces.end(),
                       [](std::string_view piece) { return piece.size() >= 2 && piece.front() == '0'; });
}

}  // namespace fenwarden
