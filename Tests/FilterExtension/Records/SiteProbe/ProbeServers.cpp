/*
 * Runs real sockets and TLS on loopback addresses so that the probe can be tested without a
 * network. TestAuthority makes the certificates, MappedResolver leads host names to an address,
 * and a LoopbackServer listens there. One thread accepts, and each connection gets its own thread,
 * which reads one request, asks the handler, sends the answer and records the request. A single
 * stop event ends the accept loop and releases connections that are being held open.
 */
#include "ProbeServers.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/pem.h>

#include "Support/HTTPSServer.h"

namespace fenwarden::testing {

TestAuthority::TestAuthority() {
    key = EVP_EC_gen("P-256");
    certificate = testsupport::makeCertificate(key, "Fenwarden Test Authority", nullptr, key, "", true);
    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    auto file = std::filesystem::temp_directory_path() / ("fenwarden-test-ca-" + std::to_string(::getpid()) + ".pem");
    FILE* out = std::fopen(file.c_str(), "w");
    PEM_write_X509(out, certificate);
    // Closing flushes the certificate to disk before the variable points anyone at the file.
    std::fclose(out);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

TestAuthority& TestAuthority::shared() {
    // Never deleted, so contexts can still be made from it while other statics are being
    // destroyed.
    static TestAuthority* const authority = new TestAuthority();
    return *authority;
}

// Two names become "DNS:a.test,DNS:b.test", and the first is also the subject. Without trust the
// issuer is left out, so the certificate does not chain to the authority. The caller owns the
// context until a LoopbackServer takes it.
SSL_CTX* TestAuthority::serverContext(const std::vector<std::string>& names, bool trusted) {
    std::string alternatives;
    for (const auto& each : names) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + each;
    return testsupport::makeServerContext(names.empty() ? "server" : names.front(), alternatives,
                                          trusted ? certificate : nullptr, key);
}

// Process 12345 gets 127.145.123.x: 100 + 45, then 123. The last part starts at 2 and stays within
// 1 to 250, so it repeats after 250 calls.
std::string uniqueLoopbackAddress() {
    static std::atomic<unsigned> next{1};
    const unsigned pid = unsigned(::getpid());
    return "127." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250) + "." +
           std::to_string(next++ % 250 + 1);
}

LoopbackServer::LoopbackServer(const std::string& address, uint16_t port, Handler handler, SSL_CTX* tls)
    : handler(std::move(handler)), tls(tls) {
    stopEvent = ::eventfd(0, EFD_CLOEXEC);
    int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(made, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(made, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(made, 64) != 0) {
        ::close(made);
        // Leaves `listener` at -1, which isListening reports, and starts no thread.
        return;
    }
    listener = made;
    // Comes last because the new thread reads the listener and the stop event at once.
    acceptor = std::thread([this] { acceptLoop(); });
}

// The order matters. The event is raised first, then the acceptor is joined so that no connection
// can be added any more, and only then are the serving threads collected. The descriptors and the
// TLS context go last, after their users have ended.
LoopbackServer::~LoopbackServer() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopEvent, &one, sizeof one);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> serving;
    {
        std::lock_guard guard(lock);
        serving.swap(connections);
    }
    // Joined without the lock, because a thread that is finishing needs it in record().
    for (auto& thread : serving) thread.join();
    if (listener >= 0) ::close(listener);
    ::close(stopEvent);
    if (tls) SSL_CTX_free(tls);
}

void LoopbackServer::acceptLoop() {
    testsupport::acceptUntilStopped(listener, stopEvent, [this](int connection) {
        std::lock_guard guard(lock);
        connections.emplace_back([this, connection] { serve(connection); });
    });
}

// The event is not read here, so it stays raised for every other waiter. A poll broken off by a
// signal is tried again.
void LoopbackServer::waitForStop() {
    pollfd watched{stopEvent, POLLIN, 0};
    while (::poll(&watched, 1, -1) < 0) {
    }
}

void LoopbackServer::serve(int connection) {
    SSL* ssl = nullptr;
    if (tls) {
        ssl = SSL_new(tls);
        SSL_set_fd(ssl, connection);
        // A failed handshake reaches neither the handler nor the record, so waitForAnswers does
        // not count it.
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(connection);
            return;
        }
    }
    std::string request;
    char chunk[4096];
    // Searches the whole text each time because the empty line may be split between two reads. If
    // the client closes early, the handler gets what has arrived.
    while (request.find("\r\n\r\n") == std::string::npos) {
        int count = ssl ? SSL_read(ssl, chunk, sizeof chunk) : int(::recv(connection, chunk, sizeof chunk, 0));
        if (count <= 0) break;
        request.append(chunk, size_t(count));
    }
    Answer answer = handler(request);
    size_t written = 0;
    while (!answer.silent && written < answer.bytes.size()) {
        const char* from = answer.bytes.data() + written;
        // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a signal that would end the test process.
        int count = ssl ? SSL_write(ssl, from, int(answer.bytes.size() - written))
                        : int(::send(connection, from, answer.bytes.size() - written, MSG_NOSIGNAL));
        if (count <= 0) break;
        written += size_t(count);
    }
    // Recorded before any waiting, so that waitForAnswers can return while the connection is still
    // held open.
    record(request);
    if (answer.silent || answer.keepOpen) waitForStop();
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::close(connection);
}

void LoopbackServer::record(const std::string& request) {
    {
        std::lock_guard guard(lock);
        received.push_back(request);
        ++answered;
    }
    changed.notify_all();
}

std::vector<std::string> LoopbackServer::requests() {
    std::lock_guard guard(lock);
    return received;
}

// Counts from the server's start, not from the previous call.
void LoopbackServer::waitForAnswers(size_t count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return answered >= count; });
}

std::vector<SiteProbe::Endpoint> MappedResolver::resolve(const std::string& host, uint16_t port) {
    auto found = addresses.find(host);
    if (found == addresses.end()) return {};
    SiteProbe::Endpoint endpoint;
    auto* address = reinterpret_cast<sockaddr_in*>(&endpoint.address);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    ::inet_pton(AF_INET, found->second.c_str(), &address->sin_addr);
    endpoint.length = sizeof(sockaddr_in);
    return {endpoint};
}

}  // namespace fenwarden::testing
