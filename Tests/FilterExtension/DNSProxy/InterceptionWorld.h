#pragma once

// The DNS proxy's interception in a network namespace of the test's own:
// programs, the proxy and the host there; a DNS server on 10.53.0.2 in a
// second namespace behind a veth. Built in the test's child, after it
// entered its namespace (netnstest::enterNewNamespace).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "FilterExtension/DNSProxy/DNSProxyProvider.h"
#include "FilterExtension/DNSProxy/DNSTestSupport.h"
#include "FilterExtension/DNSProxy/ProxyHarness.h"
#include "FilterExtension/DNSProxy/RealInterfaces.h"
#include "Platform/AppProxy/DNSProxyHost.h"
#include "Support/NetworkNamespace.h"

namespace dnstest {

// Runs `make` with the calling thread moved into the named namespace, so
// that the sockets it makes live there.
template <typename Make>
auto inNamespace(const std::string& name, Make make) {
    decltype(make()) made{};
    std::thread([&] {
        const int descriptor = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor >= 0 && setns(descriptor, CLONE_NEWNET) == 0) made = make();
        if (descriptor >= 0) close(descriptor);
    }).join();
    return made;
}

// A program's socket in the test's namespace.
inline int programSocket(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    timeval patience{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return fd;
}

inline sockaddr_in endpoint(const char* host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

inline std::optional<Bytes> askUDP(int fd, const char* server, const Bytes& message, sockaddr_in* from = nullptr) {
    const auto to = endpoint(server, 53);
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    Bytes reply(65536);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t count = ::recvfrom(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (count < 0) return std::nullopt;
    if (from) *from = source;
    reply.resize(size_t(count));
    return reply;
}

// Reads until `count` bytes came or the stream ended; the socket's receive
// time-out guards against a proxy that never answers.
inline Bytes receiveExactly(int fd, size_t count) {
    Bytes out(count);
    size_t have = 0;
    while (have < count) {
        const ssize_t got = ::recv(fd, out.data() + have, count - have, 0);
        if (got <= 0) break;
        have += size_t(got);
    }
    out.resize(have);
    return out;
}

inline uint16_t localPortOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

struct InterceptionWorld {
    static constexpr const char* server = "10.53.0.2";

    // Exits the child as refused when the machine allows no named namespace.
    explicit InterceptionWorld(platform::InterceptingDNSProxyHost::OwnerOf ownerOf,
                               platform::InterceptingDNSProxyHost::OwnerAtOnce ownerAtOnce = nullptr)
        : peer(netnstest::namespaceNameFor(getpid(), "fw-dns")), serverSpace(peer) {
        if (!serverSpace.exists()) _exit(netnstest::refusedStatus);
        linked = netnstest::run("ip link set lo up") &&
                 netnstest::run("ip link add v0 type veth peer name v1 netns " + peer) &&
                 netnstest::run("ip addr add 10.53.0.1/24 dev v0 && ip link set v0 up") &&
                 netnstest::run(serverSpace.ip("addr add 10.53.0.2/24 dev v1") + " && " +
                                serverSpace.ip("link set v1 up") + " && " + serverSpace.ip("link set lo up"));
        udpServer = inNamespace(peer, [] { return std::make_shared<LoopbackServer>(server, 53); });
        tcpServer = inNamespace(peer, [] { return std::make_shared<LoopbackTCPServer>(server, 53); });
        host = platform::InterceptingDNSProxyHost::make(std::move(ownerOf), std::move(ownerAtOnce));
        fenwarden::DNSProxyProvider::Services services;
        services.splitRoutes = routes;
        // The routing table names the veth for the server: the forwarder binds there.
        services.routeTable = [](const std::string& address) -> std::optional<std::string> {
            if (address == server) return "v0";
            return std::nullopt;
        };
        services.routeInterface = [](const std::string&) { return std::nullopt; };
        services.isRealNetwork = [](const std::string& name) { return name == "v0"; };
        services.learn = [](platform::ByteSpan, bool) {};
        provider = fenwarden::DNSProxyProvider::make(services, std::make_unique<fenwarden::RealInterfaces>(),
                                                     platform::Logger("test", "dns"));
    }

    bool isReady() const { return linked && udpServer && udpServer->isBound() && tcpServer; }

    // True once the proxy started without an error.
    bool enable() {
        std::optional<std::optional<int>> started;
        host->enable(provider, [&](std::optional<int> error) { started = error; });
        return started.has_value() && !started->has_value();
    }

    const std::string peer;
    netnstest::NamedNamespace serverSpace;
    bool linked = false;
    std::shared_ptr<LoopbackServer> udpServer;
    std::shared_ptr<LoopbackTCPServer> tcpServer;
    std::shared_ptr<FakeSplitRoutes> routes = std::make_shared<FakeSplitRoutes>();
    std::shared_ptr<platform::InterceptingDNSProxyHost> host;
    std::shared_ptr<fenwarden::DNSProxyProvider> provider;
};

}  // namespace dnstest
