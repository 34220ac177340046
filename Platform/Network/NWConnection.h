#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/NWEndpoint.h"
#include "Platform/Network/NWPathMonitor.h"

namespace platform {

struct NWParameters {
    enum class Transport { udp, tcp };

    Transport transport = Transport::udp;
    // Bound with SO_BINDTODEVICE; the connection is not viable while it is away.
    std::optional<NWInterface> requiredInterface;
    // SO_MARK of the socket, 0 for none.
    uint32_t mark = 0;
    // Bytes the socket may hold unread (SO_RCVBUFFORCE, else as much as
    // SO_RCVBUF allows); 0 for the system's default.
    int receiveBuffer = 0;

    static NWParameters udp() { return {}; }
    static NWParameters tcp() { return {Transport::tcp, std::nullopt, 0}; }
};

// A UDP or TCP connection to one endpoint. Its socket is non-blocking and
// served by one epoll thread shared by every connection; all handlers and
// completions run on the queue given to `start`, in the order the events
// happened; `receiveEach` and `sendNow` are the exceptions, for a datagram
// client that must not pay two thread hops per message.
//
// - setup → preparing (resolving, connecting) → ready; waiting while there is
//   no route to the endpoint (or the required interface is missing), trying
//   again whenever the system's interfaces change; failed on any other error;
//   cancelled by `cancel`. Failed and cancelled are final: the socket is
//   closed, waiting receives and sends complete with an error, and the
//   handlers are released.
// - Viability: false once the required interface is down or gone, true again
//   when it is back.
// - Better path: offered to unbound connections whose route now leaves from
//   another local address.
//
// A handle: copies refer to the same connection. Every method may be called
// from any thread.
class NWConnection {
public:
    enum class State { setup, waiting, preparing, ready, failed, cancelled };

    // Errors are errno values.
    using SendCompletion = std::function<void(std::optional<int> error)>;
    using ReceiveCompletion =
        std::function<void(std::optional<Bytes> content, bool isComplete, std::optional<int> error)>;

    NWConnection(NWEndpoint endpoint, NWParameters parameters, PathSource& paths = PathSource::system());

    // Set before `start`.
    void setStateUpdateHandler(std::function<void(State)> handler);
    void setViabilityUpdateHandler(std::function<void(bool viable)> handler);
    void setBetterPathUpdateHandler(std::function<void(bool available)> handler);

    void start(DispatchQueue queue);
    void cancel();
    State state() const;

    // One datagram (UDP) or bytes of the stream (TCP), sent once the
    // connection is ready, in the order given.
    void send(Bytes content, SendCompletion completion);
    // Ends the sending direction of a TCP connection after what was sent.
    void sendFinal(SendCompletion completion);

    // UDP: sends one datagram made of `parts` from the calling thread when
    // the connection is ready and nothing waits to be sent before it; false
    // when it did not go (then `send` queues it). A datagram the system
    // refuses counts as sent, as one lost on the way would.
    bool sendNow(std::initializer_list<ByteSpan> parts);

    // UDP: the next datagram (`isComplete` true).
    void receiveMessage(ReceiveCompletion completion);
    // UDP, instead of `receiveMessage`: every datagram that arrives from now
    // on goes to `each` on the connection's own thread, read a batch at a
    // time into buffers of the connection's own and valid for the call
    // only; an error goes to it with no bytes. `each` must be quick and must
    // not wait for anything that waits for this connection.
    using DatagramHandler = std::function<void(ByteSpan datagram, std::optional<int> error)>;
    void receiveEach(DatagramHandler each);
    // TCP: between `minimum` and `maximum` bytes; `isComplete` once the
    // peer ended its side and nothing is left.
    void receive(size_t minimum, size_t maximum, ReceiveCompletion completion);

    bool operator==(const NWConnection& other) const { return core == other.core; }

    struct Core;

private:
    std::shared_ptr<Core> core;
};

}  // namespace platform
