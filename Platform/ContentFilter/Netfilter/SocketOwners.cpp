#include "Platform/ContentFilter/Netfilter/SocketOwners.h"

#include <algorithm>
#include <utility>

#include "Platform/ContentFilter/AuditToken.h"
#include "Platform/Processes/Process.h"
#include "Platform/Time/Clock.h"

namespace platform {

namespace {

class ThisMachine final : public SocketOwners::System {
public:
    std::optional<uint64_t> socketInode(const SocketEnds& ends) override { return SocketSnapshot::inodeOf(ends); }
    std::vector<int32_t> processIDs() override { return Process::allIDs(); }
    std::optional<uint32_t> userOf(int32_t pid) override {
        const auto process = Process::open(pid);
        const auto status = process ? process->status() : std::nullopt;
        if (!status) return std::nullopt;
        return status->effectiveUser;
    }
    std::optional<SocketOwners::Holder> holder(int32_t pid) override {
        // Every fact through one handle: a process that ends meanwhile answers nothing.
        const auto process = Process::open(pid);
        if (!process) return std::nullopt;
        const auto started = process->started();
        if (!started) return std::nullopt;
        SocketOwners::Holder holder{*started, {}, {}};
        for (const auto& [descriptor, link] : process->descriptorLinks()) {
            if (const auto inode = SocketSnapshot::socketInode(link)) holder.socketInodes.push_back(*inode);
        }
        if (holder.socketInodes.empty()) return holder;
        const auto token = process->auditToken();
        if (!token) return std::nullopt;
        holder.token = *token;
        return holder;
    }
};

}  // namespace

SocketOwners::SocketOwners(std::shared_ptr<System> system, double limit) : system(std::move(system)), limit(limit) {}

std::shared_ptr<SocketOwners::System> SocketOwners::standardSystem() { return std::make_shared<ThisMachine>(); }

std::optional<Bytes> SocketOwners::tokenFor(const SocketEnds& ends, std::optional<uint32_t> uid) {
    if (!uid) return AuditToken::make(AuditToken::Words{});
    const double deadline = uptime() + limit;
    const auto inode = system->socketInode(ends);
    if (!inode) return std::nullopt;
    if (auto token = cached(*inode)) return token;
    rescan(*inode, *uid);
    if (uptime() > deadline) return std::nullopt;
    return cached(*inode);
}

std::optional<Bytes> SocketOwners::cached(uint64_t inode) {
    std::lock_guard guard(lock);
    const auto found = owners.find(inode);
    if (found == owners.end()) return std::nullopt;
    return found->second.token;
}

void SocketOwners::rescan(uint64_t inode, uint32_t uid) {
    std::lock_guard one(scanning);
    if (cached(inode)) return;
    // A program that opened sockets before mostly opens the next one too.
    const auto found = scan(std::vector<int32_t>(recentHolders));
    keep(found);
    if (found.contains(inode)) return;
    std::vector<int32_t> same, others;
    for (int32_t pid : system->processIDs()) {
        (system->userOf(pid) == uid ? same : others).push_back(pid);
    }
    for (const auto* processes : {&same, &others}) {
        const auto found = scan(*processes);
        keep(found);
        if (found.contains(inode)) return;
    }
}

SocketOwners::Owners SocketOwners::scan(const std::vector<int32_t>& processes) {
    Owners found;
    for (int32_t pid : processes) {
        const auto holder = system->holder(pid);
        if (!holder) continue;
        if (!holder->socketInodes.empty()) noteHolder(pid);
        for (uint64_t inode : holder->socketInodes) {
            auto [entry, added] = found.try_emplace(inode, Owner{holder->started, holder->token});
            // Of several holders (a socket inherited across fork), the first started.
            if (!added && holder->started < entry->second.started) entry->second = {holder->started, holder->token};
        }
    }
    return found;
}

// Under `scanning`.
void SocketOwners::noteHolder(int32_t pid) {
    std::erase(recentHolders, pid);
    recentHolders.insert(recentHolders.begin(), pid);
    if (recentHolders.size() > recentLimit) recentHolders.pop_back();
}

void SocketOwners::keep(const Owners& found) {
    std::lock_guard guard(lock);
    if (owners.size() + found.size() > cacheLimit) owners.clear();
    // The latest scan knows the current holders.
    for (const auto& [inode, owner] : found) owners[inode] = owner;
}

}  // namespace platform
