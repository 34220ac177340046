#pragma once

// An HTTPS server on 127.0.0.1 for tests of clients: a certificate made at
// start by a test authority whose certificate is written to a file the client
// is told to trust. Each connection gets one answer from the handler.

#include <atomic>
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
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "Support/TemporaryFolder.h"

namespace testsupport {

class HTTPSServer {
public:
    // Gets the request line and headers; answers the whole response, or
    // calls `send` for a response that streams until the client leaves.
    using Send = std::function<bool(const std::string& bytes)>;
    using Handler = std::function<void(const std::string& request, const Send& send)>;

    // trusted false: the certificate signs itself and no client trusts it.
    explicit HTTPSServer(Handler handler, bool trusted = true) : handler(std::move(handler)) {
        authorityKey = EVP_EC_gen("P-256");
        authority = certificate(authorityKey, "Test Authority", nullptr, authorityKey, true);
        EVP_PKEY* serverKey = EVP_EC_gen("P-256");
        X509* server = certificate(serverKey, "127.0.0.1", trusted ? authority : nullptr,
                                   trusted ? authorityKey : serverKey, false);
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, server);
        SSL_CTX_use_PrivateKey(context, serverKey);
        X509_free(server);
        EVP_PKEY_free(serverKey);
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
    static X509* certificate(EVP_PKEY* key, const std::string& name, X509* issuer, EVP_PKEY* issuerKey,
                             bool isAuthority) {
        static std::atomic<long> serial{1};
        X509* made = X509_new();
        X509_set_version(made, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(made), serial++);
        X509_gmtime_adj(X509_getm_notBefore(made), -86400);
        X509_gmtime_adj(X509_getm_notAfter(made), 86400);
        X509_set_pubkey(made, key);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        X509_set_issuer_name(made, X509_get_subject_name(issuer ? issuer : made));
        X509V3_CTX extensions;
        X509V3_set_ctx_nodb(&extensions);
        X509V3_set_ctx(&extensions, issuer ? issuer : made, made, nullptr, nullptr, 0);
        auto add = [&](int nid, const char* value) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value);
            X509_add_ext(made, extension, -1);
            X509_EXTENSION_free(extension);
        };
        add(NID_basic_constraints, isAuthority ? "critical,CA:TRUE" : "CA:FALSE");
        if (isAuthority) add(NID_key_usage, "critical,keyCertSign,cRLSign");
        if (!isAuthority) add(NID_subject_alt_name, "IP:127.0.0.1");
        X509_sign(made, issuerKey, EVP_sha256());
        return made;
    }

    void listen() {
        stopEvent = ::eventfd(0, EFD_CLOEXEC);
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        ::bind(listener, reinterpret_cast<sockaddr*>(&local), length);
        ::listen(listener, 16);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        acceptor = std::thread([this] { acceptLoop(); });
    }

    void acceptLoop() {
        while (true) {
            pollfd watched[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) continue;
            if (watched[1].revents) return;
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            ++acceptedCount;
            connections.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(int connection) {
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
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
