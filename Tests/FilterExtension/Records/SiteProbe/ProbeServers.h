#pragma once

// Loopback servers for the site probe's tests: a test certificate authority
// that the probe trusts, HTTP and HTTPS servers on ports 80 and 443 of a
// loopback address of their own, and a resolver that points names at them.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "FilterExtension/Records/SiteProbe/SiteProbe.h"

namespace fenwarden::testing {

// Made once per process; on creation it becomes the probe's trust store
// (SSL_CERT_FILE), so make it before the first request over TLS.
class TestAuthority {
public:
    static TestAuthority& shared();

    // A server context whose certificate names `names`; signed by the test
    // authority, or by a key nobody trusts.
    SSL_CTX* serverContext(const std::vector<std::string>& names, bool trusted = true);

private:
    TestAuthority();
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
};

// A loopback address no other test process uses, for servers on fixed ports.
std::string uniqueLoopbackAddress();

class LoopbackServer {
public:
    struct Answer {
        std::string bytes{};
        // After answering: close, or keep the connection open until the server stops.
        bool keepOpen = false;
        // Answer nothing at all.
        bool silent = false;
    };
    // Gets each request's text up to its empty line.
    using Handler = std::function<Answer(const std::string& request)>;

    // `tls` is owned by the server from now on.
    LoopbackServer(const std::string& address, uint16_t port, Handler handler, SSL_CTX* tls = nullptr);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // False when the port could not be bound (another server owns it).
    bool isListening() const { return listener >= 0; }
    std::vector<std::string> requests();
    // Blocks until this many answers (or silences) have been given.
    void waitForAnswers(size_t count);

private:
    void acceptLoop();
    void serve(int connection);
    void record(const std::string& request);
    void waitForStop();

    Handler handler;
    SSL_CTX* tls;
    int listener = -1;
    int stopEvent = -1;
    std::thread acceptor;

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> received;
    size_t answered = 0;
    std::vector<std::thread> connections;
};

// Points host names at addresses; unknown names resolve to nothing.
class MappedResolver final : public SiteProbe::Resolver {
public:
    explicit MappedResolver(std::map<std::string, std::string> addresses) : addresses(std::move(addresses)) {}
    std::vector<SiteProbe::Endpoint> resolve(const std::string& host, uint16_t port) override;

private:
    std::map<std::string, std::string> addresses;
};

}  // namespace fenwarden::testing
