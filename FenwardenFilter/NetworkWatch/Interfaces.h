#pragma once

#include <string>

namespace fenwarden {

// The network interfaces of the machine, by kind. Only the question the
// filter state asks is declared so far; the classifier and its cache belong
// to the network watch issue, so until then no interface counts as real.
struct Interfaces {
    Interfaces() = delete;

    // Whether the interface belongs to a real (physical) network, answered
    // from a cache refreshed when older than 5 s or missing the name.
    static bool isRealNetwork(const std::string& name);
};

}  // namespace fenwarden
