/*
 * Treats one buffer as a netlink dump: it is split into messages, each typed reader runs on every
 * message, and user options found there go on to the PREF64 check. The same buffer then goes to
 * the routing socket's translation and, unwrapped, to the PREF64 reader. The checks are bounds
 * derived from the input's own size, so no expected output is needed, and the first that fails
 * ends the run with false.
 */
#pragma once

// Runs the rtnetlink readers, the routing socket's translation and the
// PREF64 reader over arbitrary bytes and checks what must hold of every
// answer. The libFuzzer target aborts when a check fails; the seed replay
// test expects every check to hold.

#include <algorithm>

#include "FenwardenFilter/NetworkWatch/NAT64Discovery.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "Platform/Netlink/NetlinkMessages.h"

namespace netlinkfuzz {

using platform::ByteSpan;

// An empty part passes wherever it points, since an empty span need not point into the buffer.
inline bool inside(ByteSpan part, ByteSpan whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A PREF64 option takes 16 bytes, so 40 bytes give at most two prefixes. Its lifetime is sent in
// units of 8 seconds.
inline bool pref64Holds(ByteSpan options) {
    const auto found = fenwarden::NAT64Discovery::readPref64(options);
    return found.size() <= options.size() / 16 && std::all_of(found.begin(), found.end(), [](const auto& each) {
               return each.lifetime % 8 == 0 && each.prefix.length >= 32 && each.prefix.length <= 96;
           });
}

inline bool fuzzNetlink(ByteSpan data) {
    using namespace platform::netlink;
    const auto split = splitMessages(data);
    // A netlink header alone is 16 bytes, so 47 bytes hold at most two messages.
    if (split.messages.size() > data.size() / 16) return false;
    for (const auto& message : split.messages) {
        if (!inside(message.payload, data)) return false;
        size_t attributes = 0;
        bool attributesInside = true;
        forEachAttribute(message.payload, 0, [&](uint16_t, ByteSpan value) {
            ++attributes;
            attributesInside = attributesInside && inside(value, message.payload);
        });
        // Each attribute starts with a 4-byte header, which bounds the count even when the values
        // are empty.
        if (!attributesInside || attributes > message.payload.size() / 4) return false;
        if (const auto link = readLink(message); link && link->addressLength > message.payload.size()) return false;
        if (const auto route = readRoute(message)) {
            if (route->destination.size() > message.payload.size() || route->gateway.size() > message.payload.size() ||
                route->nextHops.size() > message.payload.size() / 8) {
                return false;
            }
            for (const auto& hop : route->nextHops) {
                if (hop.gateway.size() > message.payload.size()) return false;
            }
        }
        // These answers are dropped: the calls only have to return for any payload.
        readRule(message);
        readAddress(message);
        errorOf(message);
        if (const auto options = readUserOptions(message)) {
            if (options->options.size() > message.payload.size() || !pref64Holds(options->options)) return false;
        }
    }
    const auto messages = fenwarden::RoutingSocket::messagesOf(data);
    if (messages.size() > split.messages.size()) return false;
    return pref64Holds(data);
}

}  // namespace netlinkfuzz
