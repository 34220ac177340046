#pragma once

#include <string>
#include <string_view>

#include "Platform/Netlink/NetlinkMessages.h"

namespace platform::netlink {

// What a network link is, as far as telling the user's own networks from
// tunnels goes. Wired, Wi-Fi and cellular links are real networks; every
// point-to-point or address-less link, and tun, tap, WireGuard and PPP, is a
// tunnel; loopback is neither.
enum class LinkKind { wired, wifi, cellular, loopback, tunnel };

std::string_view toString(LinkKind kind);

inline bool isRealNetwork(LinkKind kind) {
    return kind == LinkKind::wired || kind == LinkKind::wifi || kind == LinkKind::cellular;
}

// What the link record itself does not say: whether a link is a wireless or
// a cellular device. The system's answer comes from sysfs, which shows the
// devices of the process's own network namespace only as long as it is the
// one sysfs was mounted in; tests give their own.
class LinkTypeHints {
public:
    virtual ~LinkTypeHints() = default;
    virtual bool isWifi(const std::string& name) const = 0;
    virtual bool isCellular(const std::string& name) const = 0;

    static const LinkTypeHints& system();
    // No link is wireless or cellular.
    static const LinkTypeHints& none();
};

LinkKind classifyLink(const LinkRecord& link, const LinkTypeHints& hints);

}  // namespace platform::netlink
