#pragma once

// Runs the sock_diag answer readers over arbitrary bytes, as one buffer of
// a dump and as the answer about one socket, and checks what must hold of
// every reading. The libFuzzer target aborts when a check fails; the seed
// replay test expects every check to hold.

#include <netinet/in.h>
#include <sys/socket.h>

#include <unordered_map>

#include "Platform/Processes/SocketSnapshot.h"

namespace sockdiagfuzz {

using platform::ByteSpan;
using platform::SocketSnapshot;

// The sequence and port the seeds' messages carry.
constexpr uint32_t sequence = 7;
constexpr uint32_t port = 4242;

inline bool fuzzSockDiag(ByteSpan data) {
    // A message header and a socket's fixed part are at least 88 bytes.
    const size_t mostSockets = data.size() / 88;
    std::unordered_map<uint64_t, platform::SocketRecord> sockets;
    SocketSnapshot::readDump(data, sequence, port, IPPROTO_TCP, sockets);
    if (sockets.size() > mostSockets) return false;
    for (const auto& [inode, record] : sockets) {
        if (inode == 0 || record.protocol != IPPROTO_TCP) return false;
        const size_t length = record.family == AF_INET ? 4 : record.family == AF_INET6 ? 16 : 0;
        if (length == 0 || record.localAddress.size() != length || record.remoteAddress.size() != length) return false;
    }
    SocketSnapshot::Found found;
    const auto reading = SocketSnapshot::readFound(data, sequence, port, found);
    return reading == SocketSnapshot::Reading::done || found.inode == 0;
}

}  // namespace sockdiagfuzz
