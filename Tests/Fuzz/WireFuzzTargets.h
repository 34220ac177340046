/*
 * Each check hands the whole input to one family of readers as if it had just arrived, and returns
 * false when an answer contradicts the input's size, the wire format or the answer's own other
 * fields. The checks share no state and can run in any order. Server names found by the sniffer,
 * TLS and QUIC readers all go through the same name test, while QUIC input is also sealed into
 * valid packets first.
 */
#pragma once

// One entry per wire reader: runs the reader's operations over arbitrary
// bytes and checks what must hold of every answer. The libFuzzer targets
// abort when a check fails; the seed replay test expects every check to hold.

#include <string>
#include <string_view>

#include <algorithm>
#include <set>

#include "FenwardenRules/Proxy/ProxyRequest.h"
#include "FenwardenRules/Wire/ClientHello.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "FenwardenRules/Wire/HTTPFraming.h"
#include "FenwardenRules/Wire/HostSniffer.h"
#include "FenwardenRules/Wire/QUICInitial.h"
#include "FenwardenRules/Wire/TLSRecord.h"
#include "FenwardenRules/Wire/WireText.h"
#include "FenwardenRules/Wire/WireTestData.h"
#include "Platform/Text/Text.h"

namespace wirefuzz {

using platform::ByteSpan;

// A name holds only if accepting it again changes nothing, so readers must hand out names already
// in their accepted form.
inline bool isAcceptedName(const std::string& name) { return fenwarden::wire::acceptedServerName(name) == name; }

inline bool fuzzDNSMessage(ByteSpan data) {
    const auto message = fenwarden::DNSMessage::parse(data);
    if (!message) return true;
    // Addresses may come only from a response, and a name and its type are present together or
    // absent together.
    return message->aliases.size() <= 8 && (message->isResponse || message->addresses.empty()) &&
           (message->name.has_value() == message->type.has_value());
}

inline bool fuzzHTTPFraming(ByteSpan data) {
    using fenwarden::HTTPFraming;
    const auto head = HTTPFraming::request(data);
    // The lower bound is tested before the cast, so a negative length can't turn into a huge
    // size_t.
    const bool headHolds = head.kind != HTTPFraming::Kind::request ||
                           (head.headers >= 4 && size_t(head.headers) <= std::min(data.size(), HTTPFraming::most) &&
                            head.body.length >= 0);
    const auto chunk = HTTPFraming::chunk(data);
    // Five octets is the shortest complete chunk, a last one written as "0", CRLF, CRLF. A data
    // chunk may count octets that have yet to arrive, so only the last chunk is held to the
    // input's size.
    const bool chunkHolds = chunk.kind == HTTPFraming::Chunk::Kind::more ||
                            chunk.kind == HTTPFraming::Chunk::Kind::unreadable || chunk.octets >= 5;
    const bool lastHolds = chunk.kind != HTTPFraming::Chunk::Kind::last || size_t(chunk.octets) <= data.size();
    return headHolds && chunkHolds && lastHolds;
}

inline bool fuzzHostSniffer(ByteSpan data) {
    using namespace fenwarden;
    const auto host = HostSniffer::host(data);
    const bool needsMore = HostSniffer::needsMore(data);
    const bool hidden = HostSniffer::hidesName(data);
    // Asking for more must stop once examinedBytes are there, or a caller would wait forever. A
    // hidden name needs a TLS handshake record, whose first byte is 22.
    return (!host || isAcceptedName(*host)) && (!needsMore || data.size() < HostSniffer::examinedBytes) &&
           (!hidden || (!data.empty() && data[0] == 22));
}

inline bool fuzzTLSRecord(ByteSpan data) {
    using namespace fenwarden;
    const auto length = TLSRecord::firstLength(data);
    const auto random = TLSRecord::helloRandom(data);
    const auto hello = ClientHello::read(data);
    // A record is a 5-byte header plus a 16-bit length, so 5 to 65540. The hello's random ends at
    // byte 43: 5 of record header, 4 of handshake header, 2 of version and 32 of random.
    return (!length || (*length >= 5 && *length <= 65535 + 5)) && (!random || data.size() >= 43) &&
           (!hello || !hello->serverName || isAcceptedName(*hello->serverName));
}

inline bool holdsForQUICReading(const fenwarden::QUICInitial::Reading& reading) {
    // A name or a hidden mark may come only with a complete hello.
    if (reading.kind != fenwarden::QUICInitial::Reading::Kind::hello) return !reading.name && !reading.hidden;
    return !reading.name || isAcceptedName(*reading.name);
}

// Random bytes seldom pass the packet authentication, so the bytes are also
// sealed as the payload of one Initial, and of two Initials split in the
// middle, to reach the frame walk and the CRYPTO reassembly.
inline bool fuzzQUICInitial(ByteSpan data) {
    using fenwarden::QUICInitial;
    const auto sealed = [](ByteSpan payload, uint32_t packetNumber) {
        wiretest::InitialPacket packet;
        packet.packetNumber = packetNumber;
        packet.payload.assign(payload.begin(), payload.end());
        // An empty half still needs a payload to seal, and a single 0 byte is a QUIC PADDING
        // frame.
        if (packet.payload.empty()) packet.payload.push_back(0);
        return wiretest::sealPacket(packet);
    };
    // For 5 bytes the first packet gets 2 and the second 3. With an empty input both carry just
    // the padding byte.
    const size_t half = data.size() / 2;
    const auto twoPackets = wiretest::concat({sealed(data.first(half), 0), sealed(data.subspan(half), 1)});
    return holdsForQUICReading(QUICInitial::read(data)) && holdsForQUICReading(QUICInitial::read(sealed(data, 0))) &&
           holdsForQUICReading(QUICInitial::read(twoPackets));
}

inline bool fuzzProxyRequest(ByteSpan data) {
    using fenwarden::ProxyRequest;
    const std::set<std::string> device = {"proxy.lan", "192.168.1.2"};
    const size_t examined = std::min(data.size(), ProxyRequest::most);
    const auto holds = [&](const ProxyRequest& request) {
        switch (request.kind) {
        case ProxyRequest::Kind::skip:
            return request.count >= 2 && request.count <= examined && request.then == ProxyRequest::Stage::socks5;
        case ProxyRequest::Kind::target: {
            // Writing the number back must give the same text, so "0443" fails: it reads as 443
            // and is written "443".
            const auto port = fenwarden::wire::decimalInteger(request.port);
            return !request.host.empty() && request.length >= 1 && request.length <= examined && port &&
                   *port >= 0 && *port <= 65535 && std::to_string(*port) == request.port;
        }
        // Every other kind must leave the target and both counts blank, so no half-read request
        // leaks out.
        default:
            return request.host.empty() && request.port.empty() && request.count == 0 && request.length == 0;
        }
    };
    // The cut at 300 bytes may fall inside a character, so the decoder meets broken UTF-8 as well.
    // Both answers below are dropped.
    const std::string text = platform::text::decodeUTF8(data.first(std::min<size_t>(data.size(), 300)));
    ProxyRequest::isLocal(text);
    ProxyRequest::isAmbiguousAddress(text);
    return holds(ProxyRequest::read(data, ProxyRequest::Stage::first, device)) &&
           holds(ProxyRequest::read(data, ProxyRequest::Stage::socks5, device));
}

}  // namespace wirefuzz
