#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FilterExtension/SplitRoutes/SplitRoutes.h"
#include "Platform/AppProxy/NEAppProxyFlow.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Network/NWConnection.h"

namespace fenwarden {

class DNSProxyProvider;

// Relays one DNS-over-TCP flow of a program to a server. The first framed
// query decides where the connection goes, as the proxy decides for a UDP
// query; after that the program's bytes pass unchanged, and the server's
// replies are cut into messages so that each is learned (and AAAA answers
// emptied when the physical network has no IPv6).
//
// Everything of the relay runs on its own queue "dns over tcp"; the flow's
// completions hop onto it before they touch anything. Nothing holds the
// relay from outside: it lives through the completions it handed out, and
// closing (at most once) cancels the connection and closes the flow.
//
// Each direction holds at most one piece in transit: the next read waits
// until the last write completed. A server has `serverWait` seconds to take
// each piece, and to answer and end its side once the program ended its
// own; then both connections close, so a server that never reads holds
// neither the program's connection nor its own for long.
class DNSOverTCP : public std::enable_shared_from_this<DNSOverTCP> {
public:
    static constexpr size_t receiveLimit = 65536;
    static constexpr double serverWait = 8.0;

    using Server = std::pair<std::string, std::string>;  // host, port

    // Starts relaying an opened flow at once.
    static void start(std::shared_ptr<platform::NEAppProxyTCPFlow> flow, Server server,
                      std::optional<std::string> scoped, std::shared_ptr<DNSProxyProvider> proxy);

    // Takes the whole framed messages off the front of `stream`, each with
    // its two length bytes, AAAA answers emptied when `noIPv6`; a partial
    // message stays.
    static std::vector<platform::Bytes> takeMessages(platform::Bytes& stream, bool noIPv6);

private:
    DNSOverTCP(std::shared_ptr<platform::NEAppProxyTCPFlow> flow, Server server, std::optional<std::string> scoped,
               std::shared_ptr<DNSProxyProvider> proxy);

    void readFirst();
    void collect(platform::Bytes data);
    void connect(const SplitRoutes::Resolver& route);
    void readUp();
    void relayUp(std::optional<platform::Bytes> data, std::optional<int> error);
    void sendUp(platform::Bytes data);
    void receiveDown();
    // Passes the server's whole messages on; `last` when the server ended.
    void relayDown(const platform::Bytes& data, bool last);
    void close();

    const std::shared_ptr<platform::NEAppProxyTCPFlow> flow;
    const Server server;
    const std::optional<std::string> scoped;
    // Weak: a relay that outlives the proxy closes at its next step.
    const std::weak_ptr<DNSProxyProvider> proxy;
    const platform::DispatchQueue queue{"dns over tcp"};

    // On `queue`.
    std::optional<platform::NWConnection> connection;
    platform::Bytes up;
    platform::Bytes down;
    uint64_t sendsAsked = 0;
    uint64_t sendsDone = 0;
    bool closed = false;
    bool noIPv6 = false;
};

}  // namespace fenwarden
