/*
 * Carries a program's DNS queries over TCP to a server and passes the replies back. The first
 * reads gather bytes until one framed query is whole; its name picks the route, and connect opens
 * the connection for it. From there two loops run side by side, each step started by the
 * completion of the one before: sendUp, readUp and relayUp for the program's bytes, receiveDown
 * and relayDown for the server's. Both loops meet on the relay's queue and end in close(), so
 * steps that can run late check `closed` first.
 */
#include "FilterExtension/DNSProxy/DNSOverTCP.h"

#include "FenwardenRules/Wire/DNSMessage.h"
#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "Platform/AppProxy/ProxyMarks.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

using platform::Bytes;
using platform::NWConnection;

namespace {

constexpr uint16_t typeAAAA = 28;

// The length of the first whole framed message at the front, with its two
// length bytes; none while it is not whole.
std::optional<size_t> framedLength(platform::ByteSpan stream) {
    if (stream.size() < 2) return std::nullopt;
    // The prefix counts the message alone, so two is added for the prefix itself: bytes 00 1D give
    // 29 + 2 = 31, and 30 gathered bytes are not yet a whole message. Adding as size_t keeps 65535
    // + 2 from wrapping.
    const size_t length = size_t(platform::readBigEndian16(stream.data())) + 2;
    if (stream.size() < length) return std::nullopt;
    return length;
}

}  // namespace

void DNSOverTCP::start(std::shared_ptr<platform::NEAppProxyTCPFlow> flow, Server server,
                       std::optional<std::string> scoped, std::shared_ptr<DNSProxyProvider> proxy) {
    std::shared_ptr<DNSOverTCP> relay(
        new DNSOverTCP(std::move(flow), std::move(server), std::move(scoped), std::move(proxy)));
    // The read uses shared_from_this, which needs an owning shared_ptr, so it cannot be started
    // from the constructor.
    relay->readFirst();
}

DNSOverTCP::DNSOverTCP(std::shared_ptr<platform::NEAppProxyTCPFlow> flow, Server server,
                       std::optional<std::string> scoped, std::shared_ptr<DNSProxyProvider> proxy)
    : flow(std::move(flow)), server(std::move(server)), scoped(std::move(scoped)), proxy(std::move(proxy)) {}

void DNSOverTCP::readFirst() {
    flow->readData([self = shared_from_this()](std::optional<Bytes> data, std::optional<int> error) {
        self->queue.async([self, data = std::move(data), error]() mutable {
            // No data or empty data means that the program ended its side; without a whole query
            // there is nothing to ask.
            if (!data || data->empty() || error) return self->close();
            self->collect(std::move(*data));
        });
    });
}

void DNSOverTCP::collect(Bytes data) {
    if (closed) return;
    // A query may arrive in pieces, so bytes pile up here over several reads. Nothing is cut off
    // after the first message, because connect sends the whole buffer, later queries included.
    up.insert(up.end(), data.begin(), data.end());
    const auto length = framedLength(up);
    if (!length) return readFirst();
    const auto message = DNSMessage::parse(platform::ByteSpan(up).subspan(2, *length - 2));
    std::optional<std::string> name;
    // Only a query on a flow that is not bound to an interface is routed by its name. In the other
    // cases, unreadable bytes among them, the resolver is asked without a name and the relay still
    // goes on.
    if (message && message->isQuery && !scoped) name = message->name;
    auto provider = proxy.lock();
    if (!provider) return close();
    SplitRoutes& routes = *provider->neighbours().splitRoutes;
    const auto route = routes.resolver(name, true);
    if (route.kind != SplitRoutes::Resolver::Kind::wait) return connect(route);
    const double asked = platform::Clock::current().uptime();
    routes.whenRoutesSettled(DNSProxyProvider::settleWait, [self = shared_from_this(), name, asked] {
        auto provider = self->proxy.lock();
        if (!provider) return self->queue.async([self] { self->close(); });
        provider->logger().info("dns proxy: a listed name waited %ld ms for the routes",
                                static_cast<long>((platform::Clock::current().uptime() - asked) * 1000));
        // The first result was only to wait, so the route is asked for again. Whatever comes back
        // is used: connect falls back to the program's own server unless it is told to ask named
        // ones.
        const auto settled = provider->neighbours().splitRoutes->resolver(name, false);
        self->queue.async([self, settled] { self->connect(settled); });
    });
}

void DNSOverTCP::connect(const SplitRoutes::Resolver& route) {
    if (closed) return;
    auto provider = proxy.lock();
    if (!provider) return close();
    std::string host = server.first;
    std::string port = server.second;
    std::optional<platform::NWInterface> interface;
    // A route with servers replaces the program's server by the first of them, on port 53 and the
    // route's interface. Otherwise the program's server stays, on the flow's own interface if that
    // is found, else on the usual one, and `noIPv6` stays false.
    if (route.kind == SplitRoutes::Resolver::Kind::ask && !route.servers.empty()) {
        host = route.servers[0];
        port = "53";
        interface = provider->interfaceNamed(route.interface);
        noIPv6 = route.noIPv6;
    } else {
        if (scoped) interface = provider->interfaceNamed(*scoped);
        if (!interface) interface = provider->usualInterface(host);
    }
    auto parameters = platform::NWParameters::tcp();
    parameters.requiredInterface = interface;
    parameters.mark = platform::dnsProxyExemptMark;
    NWConnection made(platform::NWEndpoint::hostPort(host, platform::NWEndpoint::parsePort(port).value_or(53)),
                      parameters);
    // The relay keeps the connection and the connection keeps this handler, so a strong capture
    // would hold both in a cycle.
    std::weak_ptr<DNSOverTCP> weak = weak_from_this();
    made.setStateUpdateHandler([weak](NWConnection::State state) {
        if (state != NWConnection::State::failed && state != NWConnection::State::cancelled) return;
        if (auto self = weak.lock()) self->close();
    });
    connection = made;
    made.start(queue);
    // The completion of this first send starts the reading of the program's next bytes, which is
    // why readUp is not called here.
    sendUp(std::exchange(up, {}));
    receiveDown();
}

void DNSOverTCP::readUp() {
    flow->readData([self = shared_from_this()](std::optional<Bytes> data, std::optional<int> error) {
        self->queue.async([self, data = std::move(data), error]() mutable { self->relayUp(std::move(data), error); });
    });
}

// Sends run on the queue only, so that none races the connection's close.
void DNSOverTCP::relayUp(std::optional<Bytes> data, std::optional<int> error) {
    if (closed || !connection) return;
    if (!data || data->empty() || error) {
        // Only the sending side ends here, so replies still on their way are relayed until the
        // server ends or the timer closes the relay.
        connection->sendFinal(nullptr);
        queue.asyncAfter(serverWait, [self = shared_from_this()] { self->close(); });
        return;
    }
    sendUp(std::move(*data));
}

// The program's next bytes are read once these left; a server that takes
// none of them in time ends the relay.
void DNSOverTCP::sendUp(Bytes data) {
    // Sends are numbered so that a timer judges its own send: the third fires with 3 and closes
    // the relay if only 2 are done by then, while a later send still under way does not trip it.
    const uint64_t number = ++sendsAsked;
    connection->send(std::move(data), [self = shared_from_this()](std::optional<int> sendError) {
        ++self->sendsDone;
        if (sendError) return self->close();
        self->readUp();
    });
    queue.asyncAfter(serverWait, [weak = weak_from_this(), number] {
        auto self = weak.lock();
        if (self && self->sendsDone < number) self->close();
    });
}

void DNSOverTCP::receiveDown() {
    connection->receive(1, receiveLimit,
                        [self = shared_from_this()](std::optional<Bytes> content, bool complete,
                                                    std::optional<int> error) {
                            if (self->closed) return;
                            // The rest of the stream is read once this part reached the program.
                            if (content && !content->empty()) return self->relayDown(*content, complete || error);
                            // Reached only without content: bytes that came together with the end
                            // or an error went to relayDown, which closes once they are passed on.
                            if (complete || error) return self->close();
                            self->receiveDown();
                        });
}

std::vector<Bytes> DNSOverTCP::takeMessages(Bytes& stream, bool noIPv6) {
    std::vector<Bytes> messages;
    size_t offset = 0;
    // Each turn moves on by at least the two length bytes, even for a message of length zero, so
    // the loop ends.
    while (const auto length = framedLength(platform::ByteSpan(stream).subspan(offset))) {
        Bytes framed(stream.begin() + long(offset), stream.begin() + long(offset + *length));
        offset += *length;
        if (noIPv6) {
            const platform::ByteSpan message = platform::ByteSpan(framed).subspan(2);
            const auto parsed = DNSMessage::parse(message);
            if (parsed && parsed->type == typeAAAA) {
                // A reply repeats the question, so an empty answer can be cut from it just as from
                // a query. The result is never longer than the message, so its size fits the
                // 16-bit prefix. A message that cannot be cut this way passes unchanged.
                if (auto empty = DNSProxyProvider::emptyAnswer(message)) {
                    framed.clear();
                    platform::appendBigEndian16(framed, uint16_t(empty->size()));
                    framed.insert(framed.end(), empty->begin(), empty->end());
                }
            }
        }
        messages.push_back(std::move(framed));
    }
    stream.erase(stream.begin(), stream.begin() + long(offset));
    return messages;
}

void DNSOverTCP::relayDown(const Bytes& data, bool last) {
    auto provider = proxy.lock();
    if (!provider) return close();
    down.insert(down.end(), data.begin(), data.end());
    Bytes output;
    for (const auto& framed : takeMessages(down, noIPv6)) {
        // The message is learned before it is written to the program, and with its length bytes
        // still in front, unlike the UDP replies, which are passed with false.
        provider->neighbours().learn(framed, true);
        output.insert(output.end(), framed.begin(), framed.end());
    }
    // With no whole message yet there is nothing to write, so the next read is asked for directly.
    // At the server's end a leftover partial message is dropped.
    if (output.empty()) return last ? close() : receiveDown();
    flow->writeData(std::move(output), [self = shared_from_this(), last](std::optional<int> error) {
        self->queue.async([self, last, error] {
            if (self->closed) return;
            // A program that is gone or reads nothing ends the relay.
            if (error || last) return self->close();
            self->receiveDown();
        });
    });
}

void DNSOverTCP::close() {
    // Cancelling the connection can bring its state handler back here, and timers may fire later;
    // the flag makes those calls do nothing.
    if (closed) return;
    closed = true;
    if (connection) connection->cancel();
    connection.reset();
    flow->closeReadWithError(std::nullopt);
    flow->closeWriteWithError(std::nullopt);
}

}  // namespace fenwarden
