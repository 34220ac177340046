#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "FilterExtension/DNSProxy/DNSForwarder.h"
#include "FilterExtension/DNSProxy/ProxyFlows.h"
#include "FilterExtension/DNSProxy/RealInterfaces.h"
#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Platform/AppProxy/NEDNSProxyProvider.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

struct DNSMessage;

// The DNS proxy: every DNS flow of the machine's programs passes through
// it. A UDP query goes to a forwarder per server, port and interface — the
// server the program asked, or the physical network's name servers when
// split routes say the name goes past the tunnel — and the reply is learned
// and handed back. A TCP flow is relayed whole by a `DNSOverTCP`.
//
// `lock` guards the forwarders, the usual interfaces and the scoped names
// seen; it is taken before a forwarder's lock and never together with
// the interfaces' lock. No routing question and no call out runs under it.
class DNSProxyProvider final : public platform::NEDNSProxyProvider,
                               public std::enable_shared_from_this<DNSProxyProvider> {
public:
    static constexpr double secondServerAfter = 1.5;
    static constexpr double settleWait = 5.0;
    static constexpr double usualLifetime = 2.0;
    static constexpr size_t usualBound = 64;
    static constexpr size_t sweepFrom = 32;
    static constexpr size_t forwarderCap = 256;

    // What the proxy asks of its neighbours; `standard()` gives the shared ones.
    struct Services {
        // Held while the proxy lives; work it schedules holds them weakly.
        std::shared_ptr<SplitRoutes> splitRoutes;
        // The routing table's interface for an address, and the one a socket
        // connected to it takes; none for text that is no address.
        std::function<std::optional<std::string>(const std::string& address)> routeTable;
        std::function<std::optional<std::string>(const std::string& address)> routeInterface;
        std::function<bool(const std::string& interface)> isRealNetwork;
        // Teaches a reply (framed when `tcp`) to the looked-up names.
        std::function<void(platform::ByteSpan reply, bool tcp)> learn;

        static Services standard();
    };

    static std::shared_ptr<DNSProxyProvider> make(Services services, std::unique_ptr<RealInterfaces> interfaces,
                                                  platform::Logger log);
    // The shared neighbours, the system's interfaces and the filter's logger.
    static std::shared_ptr<DNSProxyProvider> make();

    void startProxy(Completion completion) override;
    void stopProxy(platform::NEProviderStopReason reason, std::function<void()> completion) override;
    bool handleNewFlow(std::shared_ptr<platform::NEAppProxyFlow> flow) override;

    std::shared_ptr<DNSForwarder> forwarder(const std::string& server, const std::string& port,
                                            const std::optional<platform::NWInterface>& interface);
    std::optional<platform::NWInterface> usualInterface(const std::string& server);
    std::optional<platform::NWInterface> interfaceNamed(const std::string& name) const;
    size_t forwarderCount() const;

    // An answer with no records to a query (or a reply): same id and
    // question, QR and RA set, RCODE 0. None when it has not exactly one
    // readable question.
    static std::optional<platform::Bytes> emptyAnswer(platform::ByteSpan message);

    const Services& neighbours() const { return services; }
    const platform::Logger& logger() const { return log; }

private:
    DNSProxyProvider(Services services, std::unique_ptr<RealInterfaces> interfaces, platform::Logger log);

    void serve(std::optional<std::vector<ProxyFlows::Datagram>> batch,
               const std::shared_ptr<platform::NEAppProxyUDPFlow>& flow, const std::optional<std::string>& scoped,
               const std::string& program);
    void forward(ProxyFlows::Datagram datagram, const SplitRoutes::Resolver& route,
                 const std::optional<DNSMessage>& message, const std::string& program,
                 const std::optional<std::string>& scoped);
    std::optional<std::string> scopedInterface(const platform::NEAppProxyFlow& flow);
    void sweepLocked();

    const Services services;
    const std::unique_ptr<RealInterfaces> interfaces;
    const platform::Logger log;
    const platform::DispatchQueue queue{"dns proxy"};

    mutable std::mutex lock;
    std::map<std::string, std::shared_ptr<DNSForwarder>> forwarders;
    std::map<std::string, std::pair<std::optional<std::string>, double>> usual;  // interface, uptime chosen
    std::set<std::string> scopedSeen;
};

}  // namespace fenwarden
