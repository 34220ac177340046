#include "FilterExtension/DNSProxy/FlowOwners.h"

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "Platform/ContentFilter/Netfilter/SocketOwners.h"

namespace fenwarden {

platform::InterceptingDNSProxyHost::Owner flowOwner(const platform::SocketEnds& ends) {
    static platform::SocketOwners* const owners = new platform::SocketOwners(platform::SocketOwners::standardSystem());
    const auto found = platform::SocketSnapshot::find(ends);
    if (!found) return {};
    platform::InterceptingDNSProxyHost::Owner owner;
    if (found->boundInterface != 0) owner.boundInterface = found->boundInterface;
    const auto identity = AppIdentity::fromToken(owners->tokenFor(ends, found->uid));
    owner.program = identity.program().value_or("");
    return owner;
}

}  // namespace fenwarden
