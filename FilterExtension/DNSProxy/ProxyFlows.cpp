/*
 * Turns the system's proxied flows into plain host and port text with a callback for answering. A
 * UDP read passes its batch through `hostText` and gives each datagram its own `answer`, which
 * writes back into the same flow. For TCP flows the remote end is converted the same way.
 */
#include "FilterExtension/DNSProxy/ProxyFlows.h"

namespace fenwarden {

using platform::NWEndpoint;

void ProxyFlows::open(platform::NEAppProxyFlow& flow, std::function<void(std::optional<int> error)> then) {
    flow.open(std::move(then));
}

void ProxyFlows::readDatagrams(const std::shared_ptr<platform::NEAppProxyUDPFlow>& flow,
                               std::function<void(std::optional<std::vector<Datagram>>)> then) {
    flow->readDatagrams([flow, then = std::move(then)](std::optional<platform::NEAppProxyUDPFlow::Datagrams> pairs,
                                                       std::optional<int> error) {
        // None is kept for a failed or empty read; a batch whose endpoints are all skipped arrives
        // as an empty list instead.
        if (error || !pairs || pairs->empty()) return then(std::nullopt);
        std::vector<Datagram> datagrams;
        for (auto& [payload, endpoint] : *pairs) {
            if (endpoint.kind != NWEndpoint::Kind::hostPort) continue;
            // The endpoint is copied whole, so the reply keeps an IPv6 zone that the `host` text
            // has lost.
            auto answer = [flow, endpoint = endpoint](platform::Bytes reply) {
                // Built in place: a list of one would be copied, bytes and all.
                platform::NEAppProxyUDPFlow::Datagrams one;
                one.emplace_back(std::move(reply), endpoint);
                flow->writeDatagrams(std::move(one), nullptr);
            };
            datagrams.push_back({std::move(payload), hostText(endpoint.host), std::to_string(endpoint.port),
                                 std::move(answer)});
        }
        then(std::move(datagrams));
    });
}

std::optional<std::pair<std::string, std::string>> ProxyFlows::remoteEndpoint(const platform::NEAppProxyTCPFlow& flow) {
    const auto endpoint = flow.remoteEndpoint();
    if (endpoint.kind != NWEndpoint::Kind::hostPort) return std::nullopt;
    return std::pair{hostText(endpoint.host), std::to_string(endpoint.port)};
}

// "fe80::1%en0" has its percent sign at index 7 and becomes "fe80::1"; other kinds of host keep
// their text even with a percent sign.
std::string ProxyFlows::hostText(const NWEndpoint::Host& host) {
    if (host.kind != NWEndpoint::Host::Kind::ipv6) return host.text;
    const auto zone = host.text.find('%');
    // "%zone" alone leaves no piece before it: the whole text stands.
    if (zone == 0 || zone == std::string::npos) return host.text;
    return host.text.substr(0, zone);
}

}  // namespace fenwarden
