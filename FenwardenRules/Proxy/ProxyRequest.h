#pragma once

// Reads the first bytes a client sends to a proxy server and tells which
// destination it asks for: SOCKS4 and SOCKS4a, SOCKS5 (greeting, username and
// password sub-negotiation, request), HTTP CONNECT, absolute-form and Host-form
// HTTP requests. Pure: the caller keeps the stage and the bytes passed so far.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct ProxyRequest {
    // Only this many leading bytes are examined.
    static constexpr size_t most = 8192;

    enum class Stage {
        first,   // nothing read yet on this connection
        socks5,  // a SOCKS5 greeting or login was passed; a request or login follows
    };

    enum class Kind {
        skip,        // the first `count` bytes name no destination; pass them and read on in stage `then`
        target,      // the client asks for host and port
        more,        // the bytes end before the request does
        device,      // the client talks to the proxy's own device, not through it
        udp,         // a SOCKS5 UDP ASSOCIATE request
        bind,        // a SOCKS4 or SOCKS5 BIND request
        unreadable,  // not a request of a protocol read here
        malformed,   // a request against the grammar of HTTP or SOCKS
    };

    Kind kind = Kind::unreadable;
    // skip
    size_t count = 0;
    Stage then = Stage::first;
    // target: connect true asks for a tunnel and `length` bytes are the request
    // itself; false is a plain HTTP request and `length` is the bytes examined.
    std::string host;  // lower-cased
    std::string port;  // decimal text
    size_t length = 0;
    bool connect = false;

    static ProxyRequest skip(size_t count, Stage then) { return {Kind::skip, count, then, {}, {}, 0, false}; }
    static ProxyRequest target(std::string host, std::string port, size_t length, bool connect) {
        return {Kind::target, 0, Stage::first, std::move(host), std::move(port), length, connect};
    }
    static ProxyRequest more() { return of(Kind::more); }
    static ProxyRequest device() { return of(Kind::device); }
    static ProxyRequest udp() { return of(Kind::udp); }
    static ProxyRequest bind() { return of(Kind::bind); }
    static ProxyRequest unreadable() { return of(Kind::unreadable); }
    static ProxyRequest malformed() { return of(Kind::malformed); }

    bool operator==(const ProxyRequest&) const = default;

    // Reads the client's bytes from the start of the connection or from the
    // end of the last skipped message. `proxy` names this device (host names
    // and addresses the proxy is reached under).
    static ProxyRequest read(platform::ByteSpan data, Stage stage, const std::set<std::string>& proxy);

    // 1 to 20 upper-case ASCII letters followed by a space.
    static bool looksLikeRequest(platform::ByteSpan data);
    // Whether a host named in a request lies on this device or the local network.
    static bool isLocal(std::string_view host);
    // Dotted decimal text with a part that begins with a zero (010.0.0.1).
    static bool isAmbiguousAddress(std::string_view text);

private:
    static ProxyRequest of(Kind kind) { return {kind, 0, Stage::first, {}, {}, 0, false}; }
};

}  // namespace fenwarden
