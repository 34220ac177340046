/*
 * Sorts a link into loopback, tunnel, cellular, Wi-Fi or wired through a chain of checks in which
 * the first match wins. The netlink record's own facts settle loopback and known tunnel drivers;
 * the hints are asked just about links that remain. The system hints look each answer up in sysfs
 * at the time of the call and keep no state.
 */
#include "Platform/Netlink/LinkKind.h"

#include <net/if.h>
#include <net/if_arp.h>

#include <filesystem>
#include <fstream>

namespace platform::netlink {
namespace {

constexpr size_t ethernetAddressLength = 6;

bool isSafeName(const std::string& name) {
    // The name becomes one component of a sysfs path, so a slash or a dot name would lead to
    // another directory. IFNAMSIZ counts the terminating null: at 16, names of up to 15 bytes
    // pass.
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
}

class SystemHints final : public LinkTypeHints {
public:
    bool isWifi(const std::string& name) const override {
        std::error_code error;
        // With the error code, exists reports a failed lookup as false and does not throw.
        return isSafeName(name) && std::filesystem::exists(device(name) / "phy80211", error);
    }
    bool isCellular(const std::string& name) const override {
        if (!isSafeName(name)) return false;
        // A file that cannot be opened yields no lines, so the answer is then false.
        std::ifstream uevent(device(name) / "uevent");
        for (std::string line; std::getline(uevent, line);) {
            if (line == "DEVTYPE=wwan") return true;
        }
        return false;
    }

private:
    static std::filesystem::path device(const std::string& name) { return std::filesystem::path("/sys/class/net") / name; }
};

class NoHints final : public LinkTypeHints {
public:
    bool isWifi(const std::string&) const override { return false; }
    bool isCellular(const std::string&) const override { return false; }
};

// The hardware type also catches a PPP link whose record names no kind.
bool isTunnelDriver(const LinkRecord& link) {
    // The tun driver names both its tun and its tap links "tun"; a tap link
    // has an Ethernet address but carries a VPN's traffic all the same.
    return link.kind == "tun" || link.kind == "wireguard" || link.kind == "ppp" || link.type == ARPHRD_PPP;
}

}  // namespace

std::string_view toString(LinkKind kind) {
    switch (kind) {
    case LinkKind::wired: return "wired";
    case LinkKind::wifi: return "wifi";
    case LinkKind::cellular: return "cellular";
    case LinkKind::loopback: return "loopback";
    case LinkKind::tunnel: return "tunnel";
    }
    return "tunnel";
}

const LinkTypeHints& LinkTypeHints::system() {
    static const SystemHints hints;
    return hints;
}

const LinkTypeHints& LinkTypeHints::none() {
    static const NoHints hints;
    return hints;
}

LinkKind classifyLink(const LinkRecord& link, const LinkTypeHints& hints) {
    if ((link.flags & IFF_LOOPBACK) != 0 || link.type == ARPHRD_LOOPBACK) return LinkKind::loopback;
    if (isTunnelDriver(link)) return LinkKind::tunnel;
    // Cellular modems often run raw IP without a hardware address.
    if (hints.isCellular(link.name)) return LinkKind::cellular;
    // A link without an address has length 0 and ends here as a tunnel, so the Wi-Fi question is
    // put just for links with a six-byte address.
    if ((link.flags & IFF_POINTOPOINT) != 0 || link.addressLength != ethernetAddressLength) return LinkKind::tunnel;
    return hints.isWifi(link.name) ? LinkKind::wifi : LinkKind::wired;
}

}  // namespace platform::netlink
