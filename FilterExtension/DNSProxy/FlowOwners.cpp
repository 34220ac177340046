#include "FilterExtension/DNSProxy/FlowOwners.h"

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

namespace fenwarden {

platform::InterceptingDNSProxyHost::Owner flowOwner(const platform::SocketEnds& ends) {
    static platform::SocketOwners* const owners = new platform::SocketOwners(platform::SocketOwners::standardSystem());
    return flowOwnerThrough(ends, *owners);
}

platform::InterceptingDNSProxyHost::Owner flowOwnerThrough(const platform::SocketEnds& ends,
                                                           platform::SocketOwners& owners) {
    const auto found = platform::SocketSnapshot::find(ends);
    if (!found) return {};
    platform::InterceptingDNSProxyHost::Owner owner;
    if (found->boundInterface != 0) owner.boundInterface = found->boundInterface;
    const auto identity = AppIdentity::fromToken(owners.tokenOfSocket(found->inode, found->uid));
    owner.program = identity.program().value_or("");
    return owner;
}

}  // namespace fenwarden
