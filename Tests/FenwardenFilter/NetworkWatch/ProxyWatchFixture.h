/*
 * Builds the set of callbacks through which a ProxyWatch under test reaches the system, each
 * answering with a fixed or empty result. No answer comes from a real process, tunnel or name
 * server, and a test overrides single members of the returned struct.
 */
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"

namespace fenwarden::testing {

// Neighbours of a proxy watch that know no process, no owner and no name
// beyond those a test puts in `names`; tests replace what they need.
inline ProxyWatch::Neighbours quietProxyNeighbours(std::shared_ptr<std::map<std::string, std::vector<std::string>>> names =
                                                       nullptr) {
    ProxyWatch::Neighbours fakes;
    // The one address that counts as this machine's own.
    fakes.ownAddresses = [] { return std::set<std::string>{"192.168.1.20"}; };
    // The pointer is captured, not the map, so names a test adds after this call are still found.
    // A null pointer resolves nothing.
    fakes.resolveName = [names](const std::string& host) {
        if (!names) return std::vector<std::string>{};
        const auto found = names->find(host);
        return found == names->end() ? std::vector<std::string>{} : found->second;
    };
    fakes.sandboxed = [] { return false; };
    fakes.ownTeam = [] { return std::optional<std::string>("FENWARDEN"); };
    fakes.listeners = [](const std::set<uint16_t>&) { return std::map<uint16_t, std::set<int32_t>>{}; };
    fakes.started = [](int32_t) { return std::optional<uint64_t>(); };
    fakes.identify = [](int32_t pid) {
        AppIdentity identity;
        identity.pid = pid;
        return identity;
    };
    fakes.ownsTunnel = [](const AppIdentity&) { return false; };
    fakes.isAllowedClient = [](const std::string&) { return false; };
    fakes.isTunnelApp = [](const AppIdentity&) { return false; };
    fakes.hasVPNTransport = [](const std::string&) { return false; };
    fakes.isKnownClient = [](const std::string&) { return false; };
    // The exit handler is dropped here and never called.
    fakes.watchExit = [](int32_t, platform::DispatchQueue, std::function<void()>) {
        return std::shared_ptr<platform::ProcessExitSource>();
    };
    return fakes;
}

}  // namespace fenwarden::testing
