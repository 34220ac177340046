/*
 * Performs one HTTP GET over a non-blocking socket, with TLS when the request has an `sni`, and
 * reports one `Reply`. `rawGet` works out the route and the addresses on a global queue, then
 * posts them to an I/O loop, where `Exchange` moves through connecting, handshaking, sending and
 * receiving as the socket becomes ready. The deadline and a cancel are posted to the same loop, so
 * the exchange's state needs no lock. Whatever ends the exchange goes through `finish`, which
 * closes the socket and runs the completion on a global queue.
 */
#include <cerrno>
#include <cstring>
#include <mutex>

#include <netdb.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FilterExtension/Records/SiteProbe/SiteProbe.h"
#include "Platform/Control/IOLoop.h"
#include "Platform/Dispatch/Dispatch.h"
#include "Platform/Dispatch/OnceFlag.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Support/Fatal.h"
#include "Platform/Text/Text.h"

namespace fenwarden::SiteProbe {

namespace {

using platform::detail::IOLoop;

constexpr uint16_t plainPort = 80;
constexpr uint16_t securePort = 443;
// ALPN's wire form puts a length byte before each protocol name; "http/1.1" has 8 characters.
constexpr unsigned char alpnHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

const platform::Logger& probeLog() {
    static const platform::Logger* const log = new platform::Logger("tech.tavrin.fenwarden", "probe");
    return *log;
}

// Allocated once and never destroyed, so work still running while the process exits does not meet
// a dead loop. The log, the queue and the collaborators are held the same way.
IOLoop& probeLoop() {
    static IOLoop* const loop = new IOLoop();
    return *loop;
}

const platform::DispatchQueue& deadlineQueue() {
    static const platform::DispatchQueue* const queue = new platform::DispatchQueue("fenwarden.probe");
    return *queue;
}

// Collaborators that tests or the daemon replace; read once per request.
struct Collaborators {
    std::mutex lock;
    std::shared_ptr<TunnelRoutes> routes;
    std::shared_ptr<Resolver> resolver;
};

Collaborators& collaborators() {
    static Collaborators* const shared = new Collaborators();
    return *shared;
}

// Used by `planFor` when no other resolver has been set.
class AddressResolver final : public Resolver {
public:
    std::vector<Endpoint> resolve(const std::string& host, uint16_t port) override {
        return resolveEndpoints(host, port);
    }
};

SSL_CTX* clientContext() {
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (!made) platform::detail::fatalError("site probe: no TLS context");
        // The system's trust store decides the chain; the name is checked per request.
        SSL_CTX_set_default_verify_paths(made);
        // Makes a failed chain or name check abort the handshake, which `handshake` then reports
        // as another server.
        SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
        // Many servers close without a closing alert; their replies end there all the same.
        SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
        return made;
    }();
    return context;
}

bool isNumericAddress(const std::string& name) { return IPv4::parse(name) || IPv6::parse(name); }

// Where the connection must go, decided off the I/O thread because the
// routes may ask the kernel.
struct Plan {
    // In the order they will be tried; empty when the name did not resolve or the plan is
    // unroutable.
    std::vector<Endpoint> endpoints;
    // The interface to bind the socket to; without one, the kernel's routing chooses.
    std::optional<std::string> bindTo;
    // No interface of the required kind exists.
    bool unroutable = false;
};

// An interface named in the request wins over both tunnel rules, and avoiding tunnels wins over
// `throughTunnel`. With no routes set, the two tunnel rules bind to nothing. May block, so it must
// not run on the I/O loop.
Plan planFor(const Request& request, bool throughTunnel) {
    std::shared_ptr<TunnelRoutes> routes;
    std::shared_ptr<Resolver> resolver;
    {
        // Copies the pointers and lets go of the lock before the slow calls; the copies keep both
        // objects alive if a setter replaces them meanwhile.
        std::lock_guard guard(collaborators().lock);
        routes = collaborators().routes;
        resolver = collaborators().resolver;
    }
    Plan plan;
    if (request.interface) {
        plan.bindTo = request.interface;
    } else if (routes && request.avoidTunnels) {
        plan.bindTo = routes->firstRealNetwork();
        plan.unroutable = !plan.bindTo;
    } else if (routes && throughTunnel) {
        plan.bindTo = routes->defaultTunnel();
        plan.unroutable = !plan.bindTo;
    }
    // Skips the name lookup, as there is no interface to connect from.
    if (plan.unroutable) return plan;
    AddressResolver standard;
    const uint16_t port = request.sni ? securePort : plainPort;
    plan.endpoints = resolver ? resolver->resolve(request.connectTo, port) : standard.resolve(request.connectTo, port);
    return plan;
}

// One request, touched only on the probe's I/O thread after it starts.
class Exchange final : public IOLoop::Watcher, public std::enable_shared_from_this<Exchange> {
public:
    // Builds the text from the member, because the parameter has been moved from by then. This
    // relies on `request` being declared before `bytesToSend`.
    Exchange(Request request, std::function<void(Reply)> completion)
        : request(std::move(request)), bytesToSend(requestText(this->request)), completion(std::move(completion)) {}

    ~Exchange() override {
        // `closeSocket` takes `ssl` out of the object, so this frees it just when the exchange
        // goes away without having closed its socket.
        if (ssl) SSL_free(ssl);
    }

    void begin(Plan plan) {
        // The deadline or a cancel may have come while the plan was being made; the completion has
        // then been handed its reply already.
        if (finished) return;
        endpoints = std::move(plan.endpoints);
        bindTo = std::move(plan.bindTo);
        if (plan.unroutable) {
            logWaiting("no usable network", request.avoidTunnels ? "unsatisfied (no real network)"
                                                                 : "unsatisfied (no tunnel)");
            return finish();
        }
        connectNext();
    }

    // Ignores the event mask: each stage retries its own call and learns from the result whether
    // the socket is ready, closed or broken.
    void onReady(uint32_t) override {
        if (finished) return;
        switch (stage) {
            case Stage::connecting: return connectionSettled();
            case Stage::handshaking: return handshake();
            case Stage::sending: return sendMore();
            case Stage::receiving:
                return receiveAndMaybeFinish();
            case Stage::starting: return;
        }
    }

    // By the deadline or a cancel. Whatever has already arrived counts: a
    // server that keeps the connection open after a whole reply still gives
    // that reply.
    void endNow() {
        if (finished) return;
        // Earlier stages have no reply to collect. While receiving, a last read picks up bytes
        // that came in before this call was run.
        if (stage == Stage::receiving) receiveAvailable();
        finish();
    }

private:
    enum class Stage { starting, connecting, handshaking, sending, receiving };
    enum class Received { waiting, ended, broken };

    void logWaiting(const char* error, const char* path) const {
        if (request.avoidTunnels)
            probeLog().log("probe past tunnels to %{public}s: waiting %{public}s, path %{public}s", request.connectTo,
                           error, path);
    }

    void logFailed(int error) const {
        if (request.avoidTunnels)
            probeLog().log("probe past tunnels to %{public}s: failed %{public}s", request.connectTo,
                           std::strerror(error));
    }

    // Starts on the next address that allows it and leaves the outcome to `connectionSettled`.
    // `nextEndpoint` is kept between calls, so if the second of three addresses refuses, the next
    // call goes on with the third. With none left, the exchange ends without a reply.
    void connectNext() {
        while (nextEndpoint < endpoints.size()) {
            const Endpoint& endpoint = endpoints[nextEndpoint++];
            int made = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (made < 0) {
                // Saved at once here and below, since `close` may change `errno`.
                lastError = errno;
                continue;
            }
            // Must come before `connect`, which chooses the route.
            if (bindTo && ::setsockopt(made, SOL_SOCKET, SO_BINDTODEVICE, bindTo->c_str(),
                                       socklen_t(bindTo->size())) != 0) {
                lastError = errno;
                ::close(made);
                continue;
            }
            int result = ::connect(made, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length);
            // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success
            // takes the same path, through the first writable event.
            if (result != 0 && errno != EINPROGRESS) {
                lastError = errno;
                ::close(made);
                continue;
            }
            fd = made;
            key = probeLoop().watch(fd, EPOLLOUT, shared_from_this());
            stage = Stage::connecting;
            return;
        }
        logFailed(endpoints.empty() ? EHOSTUNREACH : lastError);
        finish();
    }

    // Does nothing without an open socket, so `finish` may call it at any stage. The TLS object
    // passes to the callback, which frees it; the null left in `ssl` keeps the destructor from
    // freeing it again.
    void closeSocket() {
        if (fd < 0) return;
        SSL* closing = std::exchange(ssl, nullptr);
        probeLoop().close(key, [closing] {
            if (closing) SSL_free(closing);
        });
        fd = -1;
    }

    void connectionSettled() {
        int error = 0;
        socklen_t length = sizeof error;
        // SO_ERROR holds the result of the background connect: 0 for success, otherwise the error
        // number.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == EINPROGRESS) return;
        if (error != 0) {
            lastError = error;
            // A failed connect moves on to the next address. A failure after this point, in TLS or
            // in the transfer, ends the exchange instead.
            closeSocket();
            return connectNext();
        }
        if (request.sni) return startTLS();
        stage = Stage::sending;
        sendMore();
    }

    // Needs `request.sni`, which `connectionSettled` has checked. The certificate is tested
    // against `certificateName` when given, so the name sent to the server and the name expected
    // of it may differ.
    void startTLS() {
        ssl = SSL_new(clientContext());
        const std::string& name = request.certificateName ? *request.certificateName : *request.sni;
        X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl);
        // OpenSSL matches addresses and host names against different fields of a certificate, so
        // each kind has its own setter.
        bool nameSet = isNumericAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str()) == 1
                                              : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), name.size()) == 1;
        // A server name is never a numeric address.
        if (!isNumericAddress(*request.sni)) SSL_set_tlsext_host_name(ssl, request.sni->c_str());
        // `SSL_set_alpn_protos` returns 0 on success, the reverse of the calls beside it.
        if (!nameSet || SSL_set_alpn_protos(ssl, alpnHTTP11, sizeof alpnHTTP11) != 0 || SSL_set_fd(ssl, fd) != 1)
            return finish();
        SSL_set_connect_state(ssl);
        stage = Stage::handshaking;
        handshake();
    }

    // Waits for the direction OpenSSL asks for; false when the error is final.
    bool awaitTLS(int result) {
        switch (SSL_get_error(ssl, result)) {
            case SSL_ERROR_WANT_READ: probeLoop().change(key, EPOLLIN); return true;
            case SSL_ERROR_WANT_WRITE: probeLoop().change(key, EPOLLOUT); return true;
            default: return false;
        }
    }

    void handshake() {
        int result = SSL_do_handshake(ssl);
        if (result == 1) {
            stage = Stage::sending;
            return sendMore();
        }
        if (awaitTLS(result)) return;
        // OpenSSL's error queue belongs to the thread, and `SSL_get_error` looks at it; a leftover
        // entry could make another exchange on this loop misread its own result.
        ERR_clear_error();
        // Tells a certificate that failed its check from other handshake failures, which end as
        // `Reply::nothing()`.
        otherServer = SSL_get_verify_result(ssl) != X509_V_OK;
        finish();
    }

    // Called again after each wait and goes on from `sent`. After a wait under TLS, pointer and
    // length are unchanged, as OpenSSL requires of a repeated write.
    void sendMore() {
        while (sent < bytesToSend.size()) {
            const char* from = bytesToSend.data() + sent;
            const size_t left = bytesToSend.size() - sent;
            if (ssl) {
                int result = SSL_write(ssl, from, int(left));
                if (result > 0) {
                    sent += size_t(result);
                    continue;
                }
                if (awaitTLS(result)) return;
                ERR_clear_error();
                return finish();
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error; by default SIGPIPE
            // would end the process.
            ssize_t result = ::send(fd, from, left, MSG_NOSIGNAL);
            if (result >= 0) {
                sent += size_t(result);
                continue;
            }
            if (errno == EAGAIN || errno == EINTR) return probeLoop().change(key, EPOLLOUT);
            return finish();
        }
        stage = Stage::receiving;
        probeLoop().change(key, EPOLLIN);
        // Reads at once rather than waiting for an event: bytes that OpenSSL has already taken
        // from the socket raise none.
        receiveAndMaybeFinish();
    }

    void receiveAndMaybeFinish() {
        if (receiveAvailable() != Received::waiting) finish();
    }

    // Reads what is there, at most `readSize` bytes at a time, testing the
    // cap after each read, so a reply may reach the cap plus one read.
    Received receiveAvailable() {
        uint8_t chunk[readSize];
        // Goes on until the source has nothing more, for the same reason: data left inside the TLS
        // object would not wake the loop.
        while (true) {
            ssize_t count;
            if (ssl) {
                int result = SSL_read(ssl, chunk, int(sizeof chunk));
                if (result <= 0) {
                    int error = SSL_get_error(ssl, result);
                    // The server's closing alert is the proper end of a TLS stream, like the
                    // zero-byte `recv` below.
                    if (error == SSL_ERROR_ZERO_RETURN) return end();
                    if (awaitTLS(result)) return Received::waiting;
                    ERR_clear_error();
                    // Leaves `ended` false, so what has arrived counts just when `isComplete`
                    // accepts it.
                    return Received::broken;
                }
                count = result;
            } else {
                count = ::recv(fd, chunk, sizeof chunk, 0);
                if (count == 0) return end();
                if (count < 0) {
                    if (errno == EAGAIN || errno == EINTR) return Received::waiting;
                    return Received::broken;
                }
            }
            buffer.insert(buffer.end(), chunk, chunk + count);
            // A reply over the cap is treated as ended, so its first part is delivered rather than
            // dropped.
            if (buffer.size() > replyCap) return end();
        }
    }

    Received end() {
        ended = true;
        return Received::ended;
    }

    // The order matters: a failed certificate check is reported before the empty buffer is looked
    // at. A stream that ended is taken as it is, while one cut short by an error, the deadline or
    // a cancel must hold a complete reply.
    Reply reply() const {
        if (otherServer) return Reply::otherServer();
        if (buffer.empty()) return Reply::nothing();
        if (!ended && !isComplete(buffer)) return Reply::nothing();
        return Reply::response(platform::text::decodeUTF8(buffer));
    }

    void finish() {
        // The deadline, a cancel and a socket event can each lead here; the flag lets the first
        // one through, so the completion runs once.
        if (finished) return;
        finished = true;
        closeSocket();
        // The reply is built here, on the loop, and copied into the task; a slow completion then
        // cannot hold up other exchanges.
        platform::DispatchQueue::global().async([completion = std::move(completion), reply = reply()] {
            completion(reply);
        });
    }

    const Request request;
    const std::string bytesToSend;
    std::function<void(Reply)> completion;

    std::vector<Endpoint> endpoints;
    size_t nextEndpoint = 0;
    std::optional<std::string> bindTo;
    int lastError = ECONNREFUSED;

    Stage stage = Stage::starting;
    int fd = -1;
    // The loop's handle for the watched socket, meaningful while `fd` is not negative.
    uint64_t key = 0;
    SSL* ssl = nullptr;
    size_t sent = 0;

    platform::Bytes buffer;
    bool finished = false;
    bool otherServer = false;
    bool ended = false;
};

}  // namespace

std::string requestText(const Request& request) {
    std::string text = "GET " + request.path + " HTTP/1.1\r\nHost: " + request.host + "\r\n" +
                       "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)\r\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    // `Connection: close` asks the server to close after the reply, so the end of the stream can
    // mark the end of the reply. The empty line ends the request.
    return text + "Accept: */*\r\nConnection: close\r\n\r\n";
}

// The deadline is set before planning starts, so time spent on name lookup counts against the
// timeout. Should it pass first, `endNow` finishes the exchange and `begin` later returns at once.
void rawGet(Request request, bool throughTunnel, std::function<void(Reply)> completion, platform::CancelToken cancel) {
    const double timeout = request.timeout;
    auto exchange = std::make_shared<Exchange>(request, std::move(completion));
    // Holds the exchange weakly, so a pending timer or a long-lived cancel token does not keep a
    // finished one in memory.
    const auto endNow = [weak = std::weak_ptr<Exchange>(exchange)] {
        probeLoop().post([weak] {
            if (auto exchange = weak.lock()) exchange->endNow();
        });
    };
    deadlineQueue().asyncAfter(timeout, endNow);
    cancel.onCancel(endNow);
    // The exchange got its own copy of the request above, so this one can be moved into the task.
    platform::DispatchQueue::global().async([exchange, request = std::move(request), throughTunnel] {
        auto plan = planFor(request, throughTunnel);
        probeLoop().post([exchange, plan = std::move(plan)]() mutable { exchange->begin(std::move(plan)); });
    });
}

// The completion gets nothing for any outcome but a response; otherwise it gets what
// `traceAddress` finds in the body.
void siteTrace(const std::string& host, std::optional<std::string> interface, bool throughTunnel,
               std::function<void(std::optional<std::string>)> completion) {
    Request request{host, host, "/cdn-cgi/trace", {}, host, std::nullopt, std::move(interface), false, requestTimeout};
    rawGet(std::move(request), throughTunnel, [completion = std::move(completion)](Reply reply) {
        if (reply.kind != Reply::Kind::response) return completion(std::nullopt);
        completion(traceAddress(body(reply.text)));
    });
}

// Affects requests planned from now on; null switches off both tunnel rules.
void setTunnelRoutes(std::shared_ptr<TunnelRoutes> routes) {
    std::lock_guard guard(collaborators().lock);
    collaborators().routes = std::move(routes);
}

std::vector<Endpoint> resolveEndpoints(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, `getaddrinfo` may list each address once for every type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    // A failed lookup gives an empty list, which `connectNext` logs as an unreachable host.
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
    std::vector<Endpoint> endpoints;
    for (auto* entry = found; entry; entry = entry->ai_next) {
        // Keeps the copy below within `Endpoint::address`.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint endpoint;
        std::memcpy(&endpoint.address, entry->ai_addr, entry->ai_addrlen);
        endpoint.length = entry->ai_addrlen;
        endpoints.push_back(endpoint);
    }
    ::freeaddrinfo(found);
    return endpoints;
}

// Null brings back the system lookup through `AddressResolver`.
void setResolver(std::shared_ptr<Resolver> resolver) {
    std::lock_guard guard(collaborators().lock);
    collaborators().resolver = std::move(resolver);
}

}  // namespace fenwarden::SiteProbe
