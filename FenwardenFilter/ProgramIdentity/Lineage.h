#pragma once

#include <cstdint>
#include <vector>

#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"

namespace fenwarden {

// The chains of launchers of processes. Only the two questions its callers
// ask are declared so far; walking the process table belongs to the program
// identity issue, so until then no process has known launchers.
struct Lineage {
    Lineage() = delete;

    // The launchers of a process, the direct one first, at most 16, stopping
    // at process 1. `version` tells a reused process id from the one meant.
    static std::vector<Forebear> forebears(int32_t pid, uint64_t version);
    // The running programs whose chain of launchers fits an entry of the
    // query, with the rule each inherits.
    static std::vector<LaunchedProgram> programs(const LaunchedQuery& query);
};

}  // namespace fenwarden
