#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "Platform/ContentFilter/AuditToken.h"
#include "Platform/Identity/CodeIdentity.h"

namespace fenwarden {

bool AppIdentity::isOwn() const {
    const auto& own = ownTeam();
    return team && own && *team == *own;
}

bool AppIdentity::holdsTunnel(bool sandboxed, const TunnelOwners& owners) const {
    if (isTunnelProvider) return !isApple;
    if (!runsAsRoot || isApple) return false;
    return sandboxed || owners.owns(*this);
}

AppIdentity AppIdentity::identify(platform::ByteSpan token) {
    AppIdentity identity;
    if (token.size() != platform::AuditToken::length) return identity;
    identity.euid = platform::AuditToken::effectiveUserID(token);
    identity.pid = platform::AuditToken::processID(token);
    identity.runsAsRoot = identity.euid == 0u;
    return identity;
}

const std::optional<std::string>& AppIdentity::ownTeam() {
    static const std::optional<std::string> team = [] {
        auto self = platform::CodeIdentity::ofSelf();
        return self ? self->team : std::nullopt;
    }();
    return team;
}

}  // namespace fenwarden
