#pragma once

#include <cstdint>
#include <vector>

#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"

namespace fenwarden {

// The chains of launchers of processes, kept across runs in "lineage.json".
// Only what its callers ask is declared so far; walking the process table and
// the store belong to the program identity issue, so until then no process has
// known launchers and nothing is read or written.
class Lineage {
public:
    virtual ~Lineage() = default;

    static Lineage& shared();

    // Reads the file of the extension's folder, dropping chains whose
    // processes no longer match.
    virtual void load();
    virtual void save();

    // The launchers of a process, the direct one first, at most 16, stopping
    // at process 1. `version` tells a reused process id from the one meant.
    static std::vector<Forebear> forebears(int32_t pid, uint64_t version);
    // The running programs whose chain of launchers fits an entry of the
    // query, with the rule each inherits.
    static std::vector<LaunchedProgram> programs(const LaunchedQuery& query);
};

}  // namespace fenwarden
