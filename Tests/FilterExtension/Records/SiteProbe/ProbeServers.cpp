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
#include <openssl/x509v3.h>

namespace fenwarden::testing {

namespace {

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

X509* newCertificate(EVP_PKEY* subjectKey, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                     const std::vector<std::string>& names, bool authority) {
    static std::atomic<long> serial{1};
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, subjectKey);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    };
    add(NID_basic_constraints, authority ? "critical,CA:TRUE" : "CA:FALSE");
    if (authority) add(NID_key_usage, "critical,keyCertSign,cRLSign");
    std::string alternatives;
    for (const auto& each : names) alternatives += (alternatives.empty() ? "DNS:" : ",DNS:") + each;
    if (!alternatives.empty()) add(NID_subject_alt_name, alternatives);
    X509_sign(certificate, issuerKey, EVP_sha256());
    return certificate;
}

}  // namespace

TestAuthority::TestAuthority() {
    key = newKey();
    certificate = newCertificate(key, "Fenwarden Test Authority", nullptr, key, {}, true);
    auto file = std::filesystem::temp_directory_path() / ("fenwarden-test-ca-" + std::to_string(::getpid()) + ".pem");
    FILE* out = std::fopen(file.c_str(), "w");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
}

TestAuthority& TestAuthority::shared() {
    static TestAuthority* const authority = new TestAuthority();
    return *authority;
}

SSL_CTX* TestAuthority::serverContext(const std::vector<std::string>& names, bool trusted) {
    // An untrusted certificate signs itself.
    EVP_PKEY* serverKey = newKey();
    X509* serverCertificate = newCertificate(serverKey, names.empty() ? "server" : names.front(),
                                             trusted ? certificate : nullptr, trusted ? key : serverKey, names, false);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context, serverCertificate);
    SSL_CTX_use_PrivateKey(context, serverKey);
    X509_free(serverCertificate);
    EVP_PKEY_free(serverKey);
    return context;
}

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
        return;
    }
    listener = made;
    acceptor = std::thread([this] { acceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopEvent, &one, sizeof one);
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> serving;
    {
        std::lock_guard guard(lock);
        serving.swap(connections);
    }
    for (auto& thread : serving) thread.join();
    if (listener >= 0) ::close(listener);
    ::close(stopEvent);
    if (tls) SSL_CTX_free(tls);
}

void LoopbackServer::acceptLoop() {
    while (true) {
        pollfd watched[2] = {{listener, POLLIN, 0}, {stopEvent, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) continue;
        if (watched[1].revents) return;
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        std::lock_guard guard(lock);
        connections.emplace_back([this, connection] { serve(connection); });
    }
}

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
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(connection);
            return;
        }
    }
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        int count = ssl ? SSL_read(ssl, chunk, sizeof chunk) : int(::recv(connection, chunk, sizeof chunk, 0));
        if (count <= 0) break;
        request.append(chunk, size_t(count));
    }
    Answer answer = handler(request);
    size_t written = 0;
    while (!answer.silent && written < answer.bytes.size()) {
        const char* from = answer.bytes.data() + written;
        int count = ssl ? SSL_write(ssl, from, int(answer.bytes.size() - written))
                        : int(::send(connection, from, answer.bytes.size() - written, MSG_NOSIGNAL));
        if (count <= 0) break;
        written += size_t(count);
    }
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
