#pragma once

// One hand-made HTTP/1.1 GET over a connection of our own, bound to a chosen
// interface, kept away from tunnels or forced into one, with the raw reply
// handed back. The probe checks the server's certificate itself, so a reply
// of a server that stepped in between (a captive portal, an intercepting
// proxy) is told apart from the expected server's.
//
// One thread of its own drives every request without blocking; names are
// resolved on the worker pool. Each request ends exactly once, by its
// deadline at the latest (measured on the platform clock), or as soon as the
// token it was given is cancelled. Probe sockets carry no mark: the flow
// filter sees them as the daemon's own traffic.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "FilterExtension/Records/SiteProbe/ReplyReaders.h"
#include "Platform/Dispatch/CancelToken.h"

namespace fenwarden::SiteProbe {

struct Reply {
    enum class Kind { response, otherServer, nothing };

    Kind kind = Kind::nothing;
    // The whole reply, invalid UTF-8 replaced; `response` only.
    std::string text{};

    static Reply response(std::string text) { return {Kind::response, std::move(text)}; }
    static Reply otherServer() { return {Kind::otherServer, {}}; }
    static Reply nothing() { return {}; }
    bool operator==(const Reply&) const = default;
};

struct Request {
    // Host name or numeric address of the endpoint.
    std::string connectTo{};
    // The Host header.
    std::string host{};
    // Sent unchanged.
    std::string path{};
    // Further header lines, in this order.
    std::vector<std::pair<std::string, std::string>> headers{};
    // The TLS server name: port 443 with TLS; none: plain HTTP to port 80.
    std::optional<std::string> sni{};
    // The name the certificate must prove; none: `sni`.
    std::optional<std::string> certificateName{};
    // The only interface the connection may use.
    std::optional<std::string> interface{};
    // Never through a tunnel; also turns the probe's log lines on.
    bool avoidTunnels = false;
    // Seconds from the start to the end of the whole request.
    double timeout = 6;
};

inline constexpr double requestTimeout = 6;
inline constexpr size_t readSize = 65536;
inline constexpr size_t replyCap = 262144;

// The bytes of the request line and headers, exactly as they are sent.
std::string requestText(const Request& request);

// Sends the request; `completion` gets the reply once, on a worker thread.
// `throughTunnel` asks for a connection that only a tunnel may carry when the
// request names no interface and does not avoid tunnels. Cancelling `cancel`
// ends the request at once with what has arrived.
void rawGet(Request request, bool throughTunnel, std::function<void(Reply)> completion,
            platform::CancelToken cancel = {});

// The address the site's trace page reports, asked over TLS through the
// given interface; none for anything but a reply with such an address.
void siteTrace(const std::string& host, std::optional<std::string> interface, bool throughTunnel,
               std::function<void(std::optional<std::string>)> completion);

// Which interfaces "past the tunnels" and "through the tunnel" mean. The
// daemon installs its routes; without them (the application) the probe
// binds to nothing but a given interface. Called on worker threads.
class TunnelRoutes {
public:
    virtual ~TunnelRoutes() = default;
    // The first real (wired, wireless, cellular) network's interface.
    virtual std::optional<std::string> firstRealNetwork() = 0;
    // The tunnel that carries the default route.
    virtual std::optional<std::string> defaultTunnel() = 0;
};
// Null removes them.
void setTunnelRoutes(std::shared_ptr<TunnelRoutes> routes);

// A resolved endpoint, ready for connect(2).
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// getaddrinfo's endpoints for a TCP connection to the host, in its order.
std::vector<Endpoint> resolveEndpoints(const std::string& host, uint16_t port);

// Turns host names into endpoints; getaddrinfo unless replaced (tests point
// the probe's names at their loopback servers). Called on worker threads.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual std::vector<Endpoint> resolve(const std::string& host, uint16_t port) = 0;
};
// Null restores getaddrinfo.
void setResolver(std::shared_ptr<Resolver> resolver);

}  // namespace fenwarden::SiteProbe
