#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "FenwardenFilter/ProgramIdentity/ProcessInstance.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Processes/SocketSnapshot.h"

namespace fenwarden {

// Stateless questions about other processes' sockets; any thread, no lock.
// Answers are snapshots: processes and descriptors change meanwhile. A
// process that ended or cannot be read has no sockets.
//
// A caller that asks about many processes passes one snapshot of the
// kernel's socket table; without one each call takes its own.
class ProcessSockets {
public:
    using Record = platform::SocketRecord;

    // All process ids, in the kernel's order.
    static std::vector<int32_t> allPIDs();

    // The process's Internet sockets and tunnel devices, in the order of its
    // descriptor table.
    static std::vector<Record> sockets(int32_t pid, const platform::SocketSnapshot* snapshot = nullptr);

    // The bytes of a socket address (4 or 16); none for the unspecified
    // address or any other length.
    static std::optional<platform::Bytes> addressBytes(platform::ByteSpan address);

    // The local UDP ports of the process instance (`started`: microseconds
    // since 1970); none when the id names no process or another one.
    static std::optional<UDPPorts> udpPorts(int32_t pid, uint64_t started,
                                                        const platform::SocketSnapshot* snapshot = nullptr);
};

}  // namespace fenwarden
