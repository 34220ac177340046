#pragma once

namespace platform {

// The number of descriptors this process may hold (RLIMIT_NOFILE).
struct DescriptorLimit {
    DescriptorLimit() = delete;

    // Raises the soft limit to the hard one, which the service manager sets.
    static void raiseToHard();
};

}  // namespace platform
