/*
 * Reads facts about a process id anew on each call, with nothing remembered in between. The base
 * class builds the start time and the running check on `bsdInfo`; the system's own table overrides
 * the start time so that it needs the stat record alone. `isRunning` goes through that override.
 */
#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"

#include "FenwardenFilter/ProgramIdentity/ProcessSockets.h"
#include "Platform/Processes/BootTime.h"
#include "Platform/Processes/Process.h"

namespace fenwarden {

std::optional<uint64_t> ProcessTable::started(int32_t pid) const {
    const auto info = bsdInfo(pid);
    if (!info) return std::nullopt;
    return info->started;
}

bool ProcessTable::isRunning(int32_t pid, uint64_t startedAt) const {
    // An absent start time equals no number, so a process that is gone counts as not running. Ids
    // below 1 are refused before the lookup.
    return pid >= 1 && started(pid) == startedAt;
}

std::optional<ProcessTable::BSDInfo> SystemProcesses::bsdInfo(int32_t pid) const {
    const auto process = platform::Process::open(pid);
    if (!process) return std::nullopt;
    const auto stat = process->stat();
    const auto status = process->status();
    // Half an answer is none: a missing status would otherwise leave the user at 0, which is root.
    if (!stat || !status) return std::nullopt;
    return BSDInfo{stat->parent, status->effectiveUser, platform::BootTime::startedMicroseconds(stat->startTicks)};
}

std::optional<uint64_t> SystemProcesses::started(int32_t pid) const {
    const auto stat = platform::Process::statOf(pid);
    if (!stat) return std::nullopt;
    return platform::BootTime::startedMicroseconds(stat->startTicks);
}

std::optional<platform::Bytes> SystemProcesses::auditToken(int32_t pid) const {
    const auto process = platform::Process::open(pid);
    return process ? process->auditToken() : std::nullopt;
}

std::optional<std::string> SystemProcesses::path(int32_t pid, std::optional<uint32_t>) const {
    const auto process = platform::Process::open(pid);
    return process ? process->executablePath() : std::nullopt;
}

std::vector<int32_t> SystemProcesses::allPIDs() const { return ProcessSockets::allPIDs(); }

}  // namespace fenwarden
