#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace platform {

// The running processes of the calling user whose executable is the file at
// `executable` (the same device and inode, whatever path started them), in
// the order /proc lists them. Processes that have ended, also those not yet
// reaped, are left out.
std::vector<int32_t> processesRunning(const std::filesystem::path& executable);

// `processesRunning` of this process's own executable, without this process.
std::vector<int32_t> otherInstancesOfThisProgram();

// Whether the process runs: it exists and has not ended (an ended process
// waiting to be reaped counts as ended).
bool processRuns(int32_t pid);

}  // namespace platform
