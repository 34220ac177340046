#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The facts read from a process's "stat" line. The command name (field 2)
// is the process's own choice and may hold blanks, parentheses and line
// breaks, so fields are counted after its last ")".
struct ProcessStat {
    int32_t parent = 0;       // field 4
    uint64_t startTicks = 0;  // field 22: clock ticks after boot

    bool operator==(const ProcessStat&) const = default;

    // Empty when the text is no stat line.
    static std::optional<ProcessStat> parse(std::string_view line);
};

// The user and group ids of a process's "status" text.
struct ProcessStatus {
    uint32_t realUser = 0;
    uint32_t effectiveUser = 0;
    uint32_t realGroup = 0;
    uint32_t effectiveGroup = 0;

    bool operator==(const ProcessStatus&) const = default;

    // Empty unless the text holds both an "Uid:" and a "Gid:" line with at
    // least two ids each.
    static std::optional<ProcessStatus> parse(std::string_view text);
};

}  // namespace platform
