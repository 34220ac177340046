#include "FilterExtension/DNSProxy/FlowOwners.h"

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace fenwarden {

using Owner = platform::InterceptingDNSProxyHost::Owner;

namespace {

// This machine's sockets and processes, except that the socket whose owner
// is asked for at once was found already, for its user and interface.
class FoundOnce final : public platform::SocketOwners::System {
public:
    // What this thread found last; a look-up of other ends asks sock_diag.
    static thread_local std::optional<std::pair<platform::SocketEnds, uint64_t>> found;

    std::optional<uint64_t> socketInode(const platform::SocketEnds& ends) override {
        if (found && found->first == ends) return found->second;
        return system->socketInode(ends);
    }
    std::vector<int32_t> processIDs() override { return system->processIDs(); }
    std::optional<platform::SocketOwners::Facts> factsOf(int32_t pid) override { return system->factsOf(pid); }
    std::optional<platform::SocketOwners::Holder> holder(int32_t pid) override { return system->holder(pid); }
    std::optional<platform::SocketOwners::Holder> heldAmong(int32_t pid, uint64_t started,
                                                            std::span<const int> descriptors, uint64_t inode,
                                                            uint32_t user) override {
        return system->heldAmong(pid, started, descriptors, inode, user);
    }

private:
    const std::shared_ptr<platform::SocketOwners::System> system = platform::SocketOwners::standardSystem();
};

thread_local std::optional<std::pair<platform::SocketEnds, uint64_t>> FoundOnce::found;

// One table of owners for both look-ups, so that what a search found names
// the program's next sockets at once.
platform::SocketOwners& systemOwners() {
    static platform::SocketOwners* const owners = new platform::SocketOwners(flowOwnersSystem());
    return *owners;
}

Owner ownerWith(const platform::SocketSnapshot::Found& found, const AppIdentity& identity) {
    Owner owner;
    if (found.boundInterface != 0) owner.boundInterface = found.boundInterface;
    owner.program = identity.program().value_or("");
    return owner;
}

}  // namespace

std::shared_ptr<platform::SocketOwners::System> flowOwnersSystem() { return std::make_shared<FoundOnce>(); }

Owner flowOwner(const platform::SocketEnds& ends) { return flowOwnerThrough(ends, systemOwners()); }

std::optional<Owner> flowOwnerAtOnce(const platform::SocketEnds& ends) {
    return flowOwnerAtOnceThrough(ends, systemOwners());
}

Owner flowOwnerThrough(const platform::SocketEnds& ends, platform::SocketOwners& owners) {
    const auto found = platform::SocketSnapshot::find(ends);
    if (!found) return {};
    const auto token = owners.tokenOfSocket(found->inode, found->uid);
    return ownerWith(*found, AppIdentity::fromToken(token));
}

std::optional<Owner> flowOwnerAtOnceThrough(const platform::SocketEnds& ends, platform::SocketOwners& owners) {
    const auto found = platform::SocketSnapshot::find(ends);
    if (!found) return Owner{};
    FoundOnce::found.emplace(ends, found->inode);
    const auto token = owners.tokenAtOnce(ends, found->uid);
    FoundOnce::found.reset();
    if (!token.settled) return std::nullopt;
    // A program never seen has its signature read from its file: only a worker may.
    const auto identity = AppIdentity::cached(token.token);
    if (!identity) return std::nullopt;
    return ownerWith(*found, *identity);
}

}  // namespace fenwarden
