#pragma once

#include <array>
#include <string_view>

namespace fenwarden {

// The one table of the system programs the filter recognises (VPN daemons,
// resolver, captive-network helpers), by the identifier a system program has
// here: its executable's file name. Each counts only when it is a system
// program (`AppIdentity::isAppleSigned`).
struct SystemPrograms {
    SystemPrograms() = delete;

    // The daemons of the system's IPsec and IKEv2 VPN.
    static constexpr std::array<std::string_view, 2> ipsecVPN{"charon", "charon-systemd"};
    // The daemons of the system's L2TP VPN.
    static constexpr std::array<std::string_view, 2> l2tpVPN{"pppd", "xl2tpd"};
    // Begins the VPN service types of the system's own network manager: its
    // VPN and WireGuard connections are the system's own VPN.
    static constexpr std::string_view nativeVPNSubTypePrefix = "org.freedesktop.NetworkManager.";
    // The system's DNS resolver.
    static constexpr std::string_view resolver = "systemd-resolved";
    // The connectivity check of captive networks, and the sign-in window.
    static constexpr std::string_view captiveAgent = "NetworkManager";
    static constexpr std::string_view signInWindow = "gnome-shell-portal-helper";
    // Processes that load web pages for the program that started them (the
    // sign-in window's among them): a flow of one belongs to its parent.
    static constexpr std::array<std::string_view, 1> pageLoaders{"WebKitNetworkProcess"};
};

}  // namespace fenwarden
