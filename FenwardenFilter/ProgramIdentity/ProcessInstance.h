#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>

namespace fenwarden {

// One process instance: a reused pid with another start time is another
// instance. The tunnel guard keeps its owners as these, and the sign-in and
// proxy watches name the processes they saw by them.
struct ProcessInstance {
    int32_t pid = 0;
    uint64_t started = 0;  // microseconds since 1970

    bool operator==(const ProcessInstance&) const = default;
    auto operator<=>(const ProcessInstance&) const = default;
};

// The local UDP ports of one process instance, as decimal texts; the
// unbound ones are those whose socket's local address is unspecified.
struct UDPPorts {
    std::set<std::string> ports;
    std::set<std::string> unboundPorts;

    bool operator==(const UDPPorts&) const = default;
};

}  // namespace fenwarden
