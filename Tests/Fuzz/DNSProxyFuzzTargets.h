#pragma once

// The DNS proxy's readers of outside bytes, with what must hold for any
// input: the empty answer, the question bytes and the TCP framing never read
// past their input and keep their promises.

#include "FilterExtension/DNSProxy/DNSForwarder.h"
#include "FilterExtension/DNSProxy/DNSOverTCP.h"
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "Platform/Data/Bytes.h"

namespace dnsproxyfuzz {

using platform::Bytes;
using platform::ByteSpan;

inline bool answersHold(ByteSpan data) {
    if (const auto empty = fenwarden::DNSProxyProvider::emptyAnswer(data)) {
        if (empty->size() < 17 || empty->size() > data.size() || (*empty)[3] != 0x80 || (*empty)[5] != 1 ||
            ((*empty)[2] & 0x80) == 0) {
            return false;
        }
    }
    const auto question = fenwarden::DNSForwarder::questionBytes(data);
    if (!question) return true;
    if (question->size() < 5 || question->size() + 12 > data.size()) return false;
    const auto failure = fenwarden::DNSForwarder::serverFailure(data, question->size());
    return failure.size() == 12 + question->size() && failure[3] == 0x82;
}

// The stream in two pieces, cut where its first byte says: every message
// taken is whole, and what is taken and what is left add up to the stream.
inline bool framingHolds(ByteSpan data) {
    const size_t cut = data.empty() ? 0 : data[0] % (data.size() + 1);
    Bytes stream(data.begin(), data.begin() + long(cut));
    size_t taken = 0;
    for (bool noIPv6 : {false, true}) {
        Bytes copy = stream;
        for (const auto& message : fenwarden::DNSOverTCP::takeMessages(copy, noIPv6)) {
            if (message.size() < 2 || message.size() != size_t(platform::readBigEndian16(message.data())) + 2) {
                return false;
            }
            if (!noIPv6) taken += message.size();
        }
        if (!noIPv6 && taken + copy.size() != stream.size()) return false;
    }
    stream.insert(stream.end(), data.begin() + long(cut), data.end());
    for (const auto& message : fenwarden::DNSOverTCP::takeMessages(stream, false)) {
        if (message.size() != size_t(platform::readBigEndian16(message.data())) + 2) return false;
    }
    return true;
}

inline bool fuzzDNSProxy(ByteSpan data) { return answersHold(data) && framingHolds(data); }

}  // namespace dnsproxyfuzz
