#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// When the machine booted, in seconds since 1970, as first read in this
// boot. The kernel recomputes its boot time from the wall clock, so after a
// clock step it answers another second; process start times made from it
// would then no longer match the ones stored before the step. The first
// reading is therefore kept beside the boot id in the runtime folder and
// reused by every later process of the same boot.
class BootTime {
public:
    // The pinned boot time of this process: read once, from the runtime
    // folder's pin when it belongs to this boot, else from the kernel (and
    // then written as the pin when the runtime folder exists).
    static uint64_t seconds();

    // The boot time recorded in `folder` for `bootID`, or `current` after
    // recording it there (a folder that cannot take the file changes nothing).
    static uint64_t pin(const std::filesystem::path& folder, const std::string& bootID, uint64_t current);

    // A start time in clock ticks after boot as microseconds since 1970.
    static uint64_t startedMicroseconds(uint64_t startTicks, uint64_t bootSeconds);
    static uint64_t startedMicroseconds(uint64_t startTicks) { return startedMicroseconds(startTicks, seconds()); }

    static constexpr const char* pinFileName = "boot-time.json";
};

}  // namespace platform
