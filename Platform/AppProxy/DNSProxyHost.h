#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/AppProxy/NEDNSProxyProvider.h"
#include "Platform/AppProxy/UnreadDatagrams.h"
#include "Platform/ContentFilter/NEProviderStopReason.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Processes/SocketSnapshot.h"

namespace platform {

// The system side of a DNS proxy: starts the provider and hands it the DNS
// flows of the machine's programs until it stops it.
class DNSProxyHost {
public:
    virtual ~DNSProxyHost() = default;
    // `started` runs once the provider's start completed, with its error.
    virtual void enable(std::shared_ptr<NEDNSProxyProvider> provider, NEDNSProxyProvider::Completion started) = 0;
    // Stops the provider; returns after its stop completed.
    virtual void disable(NEProviderStopReason reason) = 0;
};

// Linux: the queries of local programs to port 53 of other machines are
// intercepted (NetfilterRules' DNS chains) and become flows of the provider.
// A UDP flow is one program socket (its address and port), ended after
// `udpIdle` seconds without a datagram, or as the longest idle when
// `udpFlowLimit` are open; the queries it holds unread are bounded
// (`UDPLimits`); a TCP flow is one redirected connection, ended
// after `tcpIdle` silent seconds. Answers leave from the server's address.
//
// Any local user can open TCP connections to port 53, so what they may hold
// of the daemon is bounded (`TCPLimits`). UDP and TCP are served by threads
// and queues of their own, so no TCP work delays a UDP answer. The UDP
// listener reads queries a batch at a time and hands a flow's datagrams to
// the provider's waiting read on its own thread: no hop per query.
//
// The interception is on from `enable` to `disable`; `enable` removes what
// a crashed run left first.
class InterceptingDNSProxyHost final : public DNSProxyHost,
                                       public std::enable_shared_from_this<InterceptingDNSProxyHost> {
public:
    static constexpr double udpIdle = 30;
    static constexpr double tcpIdle = 120;
    static constexpr size_t udpFlowLimit = 4096;
    static constexpr uint32_t routeTable = 5353;
    // Bytes of queries the UDP listener may hold unread.
    static constexpr int udpReceiveBuffer = 4 << 20;

    // Queries that UDP flows hold while their provider does not read, by
    // weight (UnreadQueries): a flow's and all flows', beyond which the
    // oldest go.
    struct UDPLimits {
        static constexpr size_t unreadPerFlow = 65536;
        static constexpr size_t unreadInAll = udpReceiveBuffer;
    };

    // Each TCP flow holds a descriptor for the program's connection and, once
    // relayed, one for the server's: the caps keep both far below the
    // daemon's descriptor limit, so that DNS over TCP cannot starve the rest.
    struct TCPLimits {
        static constexpr size_t flows = 512;
        static constexpr size_t flowsPerUser = 128;
        // Seconds a flow has to deliver its first whole message.
        static constexpr double firstMessage = 5;
        // Bytes read from a program and not yet taken by the proxy; above it
        // the flow is not read until the proxy took them.
        static constexpr size_t buffered = 32768;
        // Bytes for a program that it has not read; beyond it the flow ends.
        static constexpr size_t unsent = 262144;
        // Seconds the listener stops accepting after descriptors ran out, so
        // it does not spin on a connection it cannot take.
        static constexpr double acceptBackOff = 1;
    };

    // What the TCP side holds and has done, for its tests and logs.
    struct TCPCounts {
        size_t flows = 0;
        size_t refused = 0;        // turned away at a cap
        size_t listenerWakeUps = 0;
        size_t mostBuffered = 0;   // the largest one flow ever held of either direction
        bool operator==(const TCPCounts&) const = default;
    };

    // The program of a flow's socket and the interface it is bound to.
    struct Owner {
        std::string program;
        std::optional<uint32_t> boundInterface;
    };
    // May block (a search of the processes): called on a worker.
    using OwnerOf = std::function<Owner(const SocketEnds& ends)>;
    // Answers without blocking, on the UDP listener's thread: none when only
    // `OwnerOf` can tell. A UDP flow whose owner it names is served from
    // that thread at once, with no hop to a worker.
    using OwnerAtOnce = std::function<std::optional<Owner>(const SocketEnds& ends)>;

    static std::shared_ptr<InterceptingDNSProxyHost> make(OwnerOf ownerOf, OwnerAtOnce ownerAtOnce = nullptr);
    // Removes the interception a run that ended without its clean stop left.
    static void removeLeftovers();
    ~InterceptingDNSProxyHost() override;

    void enable(std::shared_ptr<NEDNSProxyProvider> provider, NEDNSProxyProvider::Completion started) override;
    void disable(NEProviderStopReason reason) override;

    size_t udpFlowCount() const;
    UnreadQueries::Counts udpUnread() const;
    TCPCounts tcpCounts() const;

    struct Listeners;
    struct TCPSlots;
    class AnswerSockets;
    class UDPFlow;
    class TCPFlow;

private:
    InterceptingDNSProxyHost(OwnerOf ownerOf, OwnerAtOnce ownerAtOnce);

    void received(std::vector<std::pair<Bytes, SocketEnds>> batch);
    void acceptWaiting(int listener, int family, const std::shared_ptr<std::atomic<uint64_t>>& key);
    void pauseAccepting(uint64_t key);
    void accepted(int fd, SocketEnds ends);
    void handOver(std::shared_ptr<NEAppProxyFlow> flow, const SocketEnds& ends);
    void startUDP(const std::shared_ptr<UDPFlow>& flow);
    void offer(const std::shared_ptr<NEAppProxyFlow>& flow);
    void endIdle(const std::string& key);
    void evictLongestIdleLocked();

    const OwnerOf ownerOf;
    const OwnerAtOnce ownerAtOnce;
    const DispatchQueue queue{"dns interception"};
    const DispatchQueue tcpQueue{"dns interception tcp"};
    // Owners of TCP flows are looked up one at a time, apart from UDP's.
    const DispatchQueue tcpOwners{"dns interception tcp owners"};
    const std::shared_ptr<TCPSlots> tcpSlots;
    const std::shared_ptr<AnswerSockets> answerSockets;
    const std::shared_ptr<UnreadQueries> unreadQueries;
    std::unique_ptr<Listeners> listeners;

    mutable std::mutex lock;
    std::shared_ptr<NEDNSProxyProvider> provider;
    // Found for every datagram, among up to `udpFlowLimit`.
    std::unordered_map<std::string, std::shared_ptr<UDPFlow>> udpFlows;
};

}  // namespace platform
