/*
 * Reads the sockets of a process from the caller's snapshot or one taken for the call, and reduces
 * them to address bytes or to sets of UDP ports.
 */
#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"

#include <algorithm>

#include <netinet/in.h>

#include "Platform/Processes/Process.h"

namespace fenwarden {

namespace {

// An empty address counts as unspecified too, since no byte in it differs from zero.
bool isUnspecified(platform::ByteSpan address) {
    return std::all_of(address.begin(), address.end(), [](uint8_t byte) { return byte == 0; });
}

std::vector<ProcessSockets::Record> socketsOf(const platform::Process& process,
                                              const platform::SocketSnapshot* snapshot) {
    if (snapshot) return snapshot->socketsOf(process);
    return platform::SocketSnapshot::take().socketsOf(process);
}

}  // namespace

std::vector<int32_t> ProcessSockets::allPIDs() { return platform::Process::allIDs(); }

std::vector<ProcessSockets::Record> ProcessSockets::sockets(int32_t pid, const platform::SocketSnapshot* snapshot) {
    const auto process = platform::Process::open(pid);
    if (!process) return {};
    return socketsOf(*process, snapshot);
}

std::optional<platform::Bytes> ProcessSockets::addressBytes(platform::ByteSpan address) {
    if ((address.size() != 4 && address.size() != 16) || isUnspecified(address)) return std::nullopt;
    return platform::Bytes(address.begin(), address.end());
}

std::optional<UDPPorts> ProcessSockets::udpPorts(int32_t pid, uint64_t started,
                                                             const platform::SocketSnapshot* snapshot) {
    if (pid <= 0) return std::nullopt;
    const auto process = platform::Process::open(pid);
    // An unreadable start time differs from `started` as well, so it also gives none.
    if (!process || process->started() != started) return std::nullopt;
    UDPPorts answer;
    for (const auto& socket : socketsOf(*process, snapshot)) {
        // Tunnel devices, other protocols and sockets without a local port are passed over.
        if (socket.kind != Record::Kind::internet || socket.protocol != IPPROTO_UDP || socket.localPort == 0) continue;
        const auto port = std::to_string(socket.localPort);
        answer.ports.insert(port);
        if (isUnspecified(socket.localAddress)) answer.unboundPorts.insert(port);
    }
    // Sockets read after the process ended may belong to no one: only an
    // answer for a process still running is its own.
    if (process->started() != started) return std::nullopt;
    return answer;
}

}  // namespace fenwarden
