#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/CancelToken.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Netlink/NetlinkMessages.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace fenwarden {

// The process's one listener on the kernel's route, address and link
// changes. Listeners are called on the thread "routing socket", one after
// another, for every change, and with a lost notice whenever changes may have
// gone unseen (then they read again whatever they track).
//
// Listeners keep their work short: no further change is read while one runs.
// The lock is never held while a listener runs, so a listener may register
// another; that one hears from the next change on.
class RoutingSocket {
public:
    struct Message {
        int32_t type = 0;   // one of the types below; 0 in a lost notice
        int32_t flags = 0;  // the route flags below, for route messages
        int32_t error = 0;
        bool lost = false;

        bool isRoute() const { return type == routeAdded || type == routeDeleted || type == routeChanged; }
        bool isAddress() const { return type == addressAdded || type == addressDeleted || type == linkChanged; }
        bool operator==(const Message&) const = default;
    };
    using Listener = std::function<void(const Message&)>;

    static constexpr int32_t routeAdded = 1;
    static constexpr int32_t routeDeleted = 2;
    static constexpr int32_t routeChanged = 3;  // added in place of another
    static constexpr int32_t addressAdded = 12;
    static constexpr int32_t addressDeleted = 13;
    static constexpr int32_t linkChanged = 14;

    static constexpr int32_t gatewayFlag = 0x2;
    static constexpr int32_t hostFlag = 0x4;       // a route to one address
    static constexpr int32_t staticFlag = 0x800;   // set up by boot scripts or by hand, not learned
    static constexpr int32_t clonedFlag = 0x20000; // a cached copy of another route

    // The kernel side: one datagram a read.
    class Reader {
    public:
        virtual ~Reader() = default;
        // 0, or the errno of a socket that cannot be opened.
        virtual int open() = 0;
        // Blocks for the next datagram; an `interrupt()` ends the wait with ECANCELED.
        virtual platform::netlink::Received read(std::span<uint8_t> buffer) = 0;
        virtual void close() = 0;
        // Callable from any thread.
        virtual void interrupt() = 0;

        // An rtnetlink socket in the groups of links, IPv4 and IPv6
        // addresses and routes.
        static std::unique_ptr<Reader> system();
    };

    // The pause before a lost socket is opened again.
    static constexpr double reopenDelay = 1;

    RoutingSocket(std::unique_ptr<Reader> reader, platform::Logger log);
    // Stops the reader thread (the shared instance never ends).
    ~RoutingSocket();

    static RoutingSocket& shared();

    // Adds a listener; the first one starts the reader thread.
    void listen(Listener listener);

    // The messages of one datagram, in order; link, address and route
    // messages only. Bytes after a cut message are passed over.
    static std::vector<Message> messagesOf(platform::ByteSpan datagram);
    // The flags of a route, in the values above (and `RouteProbe::steeringFlag`).
    static int32_t routeFlags(const platform::netlink::RouteRecord& route);

private:
    void run();
    void readCycle();
    void deliver(const Message& message);
    void deliverLost();

    const std::unique_ptr<Reader> reader;
    const platform::Logger log;
    const platform::CancelToken stopping;

    std::mutex lock;
    std::vector<Listener> listeners;
    bool reading = false;
    std::thread thread;
};

}  // namespace fenwarden
