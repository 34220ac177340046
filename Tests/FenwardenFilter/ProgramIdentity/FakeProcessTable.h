#pragma once

// A process table the test writes: each process has a parent, a user, a
// start time, a program path and a token version. A process can be set to
// vanish after a number of reads of its information, to stand for one that
// exits while it is being looked at.

#include <map>
#include <mutex>

#include "FenwardenFilter/ProgramIdentity/ProcessTable.h"
#include "Platform/Processes/AuditToken.h"

class FakeProcessTable : public fenwarden::ProcessTable {
public:
    struct Entry {
        int32_t parent = 1;
        uint64_t started = 0;
        std::string path;
        uint32_t version = 0;
        uint32_t euid = 501;
    };

    void add(int32_t pid, Entry entry) { processes[pid] = std::move(entry); }
    void remove(int32_t pid) { processes.erase(pid); }
    // The process answers `reads` more questions about its information, then is gone.
    void vanishAfter(int32_t pid, int reads) { readsLeft[pid] = reads; }

    std::optional<BSDInfo> bsdInfo(int32_t pid) const override {
        std::lock_guard guard(lock);
        const Entry* entry = findLocked(pid);
        if (!entry) return std::nullopt;
        if (const auto left = readsLeft.find(pid); left != readsLeft.end() && left->second-- <= 0) return std::nullopt;
        return BSDInfo{entry->parent, entry->euid, entry->started};
    }
    std::optional<platform::Bytes> auditToken(int32_t pid) const override {
        std::lock_guard guard(lock);
        const Entry* entry = findLocked(pid);
        if (!entry) return std::nullopt;
        return platform::AuditToken::make(entry->euid, pid, entry->version);
    }
    std::optional<std::string> path(int32_t pid, std::optional<uint32_t>) const override {
        std::lock_guard guard(lock);
        const Entry* entry = findLocked(pid);
        if (!entry || entry->path.empty()) return std::nullopt;
        return entry->path;
    }
    std::vector<int32_t> allPIDs() const override {
        std::lock_guard guard(lock);
        std::vector<int32_t> pids;
        for (const auto& [pid, entry] : processes) pids.push_back(pid);
        return pids;
    }

    std::map<int32_t, Entry> processes;

private:
    const Entry* findLocked(int32_t pid) const {
        const auto found = processes.find(pid);
        return found == processes.end() ? nullptr : &found->second;
    }

    mutable std::mutex lock;
    mutable std::map<int32_t, int> readsLeft;
};
