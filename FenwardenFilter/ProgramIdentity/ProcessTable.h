#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

// What the filter asks the system about other processes: who launched one,
// when it started, which program it runs, its audit token. A process
// instance is the pair (id, start time in microseconds since 1970), so a
// later process that reuses an id is another instance. Every failure is an
// absent answer; nothing throws or logs.
class ProcessTable {
public:
    struct BSDInfo {
        int32_t parent = 0;
        uint32_t euid = 0;
        uint64_t started = 0;  // microseconds since 1970

        bool operator==(const BSDInfo&) const = default;
    };

    virtual ~ProcessTable() = default;

    virtual std::optional<BSDInfo> bsdInfo(int32_t pid) const = 0;
    virtual std::optional<platform::Bytes> auditToken(int32_t pid) const = 0;
    // The executable of the process now holding `pid`. `version` names the
    // instance the caller means; here both ways of reading give the process
    // now holding the id, so it changes nothing.
    virtual std::optional<std::string> path(int32_t pid, std::optional<uint32_t> version) const = 0;
    virtual std::vector<int32_t> allPIDs() const = 0;
    // Its start time alone, in microseconds since 1970: what tells one
    // instance of an id from a later one.
    virtual std::optional<uint64_t> started(int32_t pid) const;

    // Whether the process instance still runs (and its id was not reused).
    bool isRunning(int32_t pid, uint64_t started) const;
};

// The running system's processes, read from /proc; stateless.
class SystemProcesses final : public ProcessTable {
public:
    std::optional<BSDInfo> bsdInfo(int32_t pid) const override;
    std::optional<platform::Bytes> auditToken(int32_t pid) const override;
    std::optional<std::string> path(int32_t pid, std::optional<uint32_t> version) const override;
    std::vector<int32_t> allPIDs() const override;
    std::optional<uint64_t> started(int32_t pid) const override;
};

}  // namespace fenwarden
