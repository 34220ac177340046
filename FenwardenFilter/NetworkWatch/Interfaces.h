#pragma once

#include <string>
#include <vector>

#include "FenwardenRules/Addresses/NAT64.h"

namespace fenwarden {

// The network interfaces of the machine, by kind. Only the questions the
// filter state and the flow filter ask are declared so far; the classifier
// and its cache belong to the network watch issue, so until then no interface
// counts as real and no NAT64 prefix is learned.
struct Interfaces {
    Interfaces() = delete;

    // Whether the interface belongs to a real (physical) network, answered
    // from a cache refreshed when older than 5 s or missing the name.
    static bool isRealNetwork(const std::string& name);
    // The NAT64 prefixes the current networks announce.
    static std::vector<NAT64::Prefix> nat64Prefixes();
};

}  // namespace fenwarden
