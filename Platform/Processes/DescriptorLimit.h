#pragma once

#include <cstdint>

namespace platform {

// The number of descriptors this process may hold (RLIMIT_NOFILE).
struct DescriptorLimit {
    DescriptorLimit() = delete;

    // Raises the soft limit to the hard one, which the service manager sets;
    // answers the soft limit in force afterwards.
    static uint64_t raiseToHard();
    static uint64_t current();
};

}  // namespace platform
