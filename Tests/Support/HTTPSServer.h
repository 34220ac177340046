#pragma once

// An HTTPS server on 127.0.0.1 for tests of clients: a certificate made at
// start by a test authority whose certificate is written to a file the client
// is told to trust. Each connection gets one answer from the handler.

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "Support/TemporaryFolder.h"
#include "Support/TestCertificates.h"

namespace testsupport {

// Hands each connection accepted on `listener` to `accepted` until `stopEvent`
// (an eventfd) is signalled.
inline void acceptUntilStopped(int listener, int stopEvent, const std::function<void(int connection)>& accepted) {
    while (true) {
        pollfd watched[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;
        if (watched[1].revents) return;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) accepted(connection);
    }
}

// A listening TCP socket on 127.0.0.1 at a port the system picks.
inline int loopbackListener(uint16_t& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(listener, reinterpret_cast<sockaddr*>(&local), length);
    ::listen(listener, 16);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
    port = ntohs(local.sin_port);
    return listener;
}

// A whole HTTP/1.1 response with its length, after which the server closes.
inline std::string httpAnswer(int status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// How long the request is once its head has arrived: the head and the body
// its "Content-Length" announces; more than has arrived while the head has not.
inline size_t requestLength(const std::string& request) {
    const auto headEnd = request.find("\r\n\r\n");
    if (headEnd == std::string::npos) return request.size() + 1;
    std::string head = request.substr(0, headEnd);
    for (auto& letter : head) letter = char(std::tolower(static_cast<unsigned char>(letter)));
    const auto field = head.find("\r\ncontent-length:");
    const size_t body = field == std::string::npos ? 0 : std::stoul(head.substr(field + 17));
    return headEnd + 4 + body;
}

// The body of a whole request.
inline std::string requestBody(const std::string& request) {
    const auto headEnd = request.find("\r\n\r\n");
    return headEnd == std::string::npos ? std::string() : request.substr(headEnd + 4);
}

// The path of a request's first line.
inline std::string requestPath(const std::string& request) {
    const auto start = request.find(' ') + 1;
    return request.substr(start, request.find(' ', start) - start);
}

class HTTPSServer {
public:
    // Gets the request line and headers; answers the whole response, or
    // calls `send` for a response that streams until the client leaves.
    using Send = std::function<bool(const std::string& bytes)>;
    using Handler = std::function<void(const std::string& request, const Send& send)>;

    // trusted false: the certificate signs itself and no client trusts it.
    explicit HTTPSServer(Handler handler, bool trusted = true) : handler(std::move(handler)) {
        authorityKey = EVP_EC_gen("P-256");
        authority = makeCertificate(authorityKey, "Test Authority", nullptr, authorityKey, "", true);
        context = makeServerContext("127.0.0.1", "IP:127.0.0.1", trusted ? authority : nullptr, authorityKey);
        FILE* out = std::fopen(authorityFile().c_str(), "w");
        PEM_write_X509(out, authority);
        std::fclose(out);
        listen();
    }

    ~HTTPSServer() {
        uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(stopEvent, &one, sizeof one);
        acceptor.join();
        for (auto& thread : connections) thread.join();
        ::close(listener);
        ::close(stopEvent);
        SSL_CTX_free(context);
        X509_free(authority);
        EVP_PKEY_free(authorityKey);
    }
    HTTPSServer(const HTTPSServer&) = delete;
    HTTPSServer& operator=(const HTTPSServer&) = delete;

    std::filesystem::path authorityFile() const { return folder.path() / "authority.pem"; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
    // Connections accepted so far, handshakes or not.
    size_t accepted() const { return acceptedCount; }

private:
    void listen() {
        stopEvent = ::eventfd(0, EFD_CLOEXEC);
        listener = loopbackListener(port);
        acceptor = std::thread([this] { acceptLoop(); });
    }

    void acceptLoop() {
        acceptUntilStopped(listener, stopEvent, [this](int connection) {
            ++acceptedCount;
            connections.emplace_back([this, connection] { serve(connection); });
        });
    }

    void serve(int connection) {
        // A client that leaves while a body streams must not end the tests
        // with SIGPIPE: the write fails instead, and the handler stops.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char chunk[4096];
            while (request.size() < requestLength(request)) {
                int count = SSL_read(ssl, chunk, sizeof chunk);
                if (count <= 0) break;
                request.append(chunk, size_t(count));
            }
            handler(request, [&](const std::string& bytes) {
                return bytes.empty() || SSL_write(ssl, bytes.data(), int(bytes.size())) > 0;
            });
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(connection);
    }

    Handler handler;
    TemporaryFolder folder{"https-server"};
    EVP_PKEY* authorityKey = nullptr;
    X509* authority = nullptr;
    SSL_CTX* context = nullptr;
    int listener = -1;
    int stopEvent = -1;
    uint16_t port = 0;
    std::atomic<size_t> acceptedCount{0};
    std::thread acceptor;
    std::vector<std::thread> connections;  // touched by the acceptor only, joined after it
};

}  // namespace testsupport
