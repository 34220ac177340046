#include "FilterExtension/DNSProxy/FlowOwners.h"

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

namespace fenwarden {

using Owner = platform::InterceptingDNSProxyHost::Owner;

namespace {

// One table of owners for both look-ups, so that what a search found names
// the program's next sockets at once.
platform::SocketOwners& systemOwners() {
    static platform::SocketOwners* const owners =
        new platform::SocketOwners(platform::SocketOwners::standardSystem());
    return *owners;
}

Owner ownerWith(const platform::SocketSnapshot::Found& found, const AppIdentity& identity) {
    Owner owner;
    if (found.boundInterface != 0) owner.boundInterface = found.boundInterface;
    owner.program = identity.program().value_or("");
    return owner;
}

}  // namespace

Owner flowOwner(const platform::SocketEnds& ends) { return flowOwnerThrough(ends, systemOwners()); }

std::optional<Owner> flowOwnerAtOnce(const platform::SocketEnds& ends) {
    const auto found = platform::SocketSnapshot::find(ends);
    if (!found) return Owner{};
    const auto token = systemOwners().tokenOfSocketAtOnce(found->inode, found->uid);
    if (!token.settled) return std::nullopt;
    // A program never seen has its signature read from its file: only a worker may.
    const auto identity = AppIdentity::cached(token.token);
    if (!identity) return std::nullopt;
    return ownerWith(*found, *identity);
}

Owner flowOwnerThrough(const platform::SocketEnds& ends, platform::SocketOwners& owners) {
    const auto found = platform::SocketSnapshot::find(ends);
    if (!found) return {};
    const auto token = owners.tokenOfSocket(found->inode, found->uid);
    return ownerWith(*found, AppIdentity::fromToken(token));
}

}  // namespace fenwarden
