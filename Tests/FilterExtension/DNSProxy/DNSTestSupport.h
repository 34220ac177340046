#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <functional>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Data/Bytes.h"

namespace dnstest {

using platform::Bytes;

inline void appendName(Bytes& out, const std::string& name) {
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        out.push_back(uint8_t(dot - start));
        out.insert(out.end(), name.begin() + long(start), name.begin() + long(dot));
        start = dot + 1;
    }
    out.push_back(0);
}

// A standard query with recursion desired.
inline Bytes query(uint16_t id, const std::string& name, uint16_t type = 1, uint16_t questions = 1) {
    // The header in one piece: GCC 12 at -O3 misreads a vector grown from
    // empty by insert as an overflowing copy.
    Bytes out{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, uint8_t(questions >> 8), uint8_t(questions), 0, 0, 0, 0, 0, 0};
    for (uint16_t each = 0; each < questions; ++each) {
        appendName(out, name);
        platform::appendBigEndian16(out, type);
        platform::appendBigEndian16(out, 1);
    }
    return out;
}

// The reply to a query: QR and RA set, one A record for its name.
inline Bytes answer(const Bytes& asked, const std::string& address = "192.0.2.7") {
    Bytes out = asked;
    out[2] |= 0x80;
    out[3] = 0x80;
    out[6] = 0;
    out[7] = 1;
    out.insert(out.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
    in_addr parsed{};
    inet_pton(AF_INET, address.c_str(), &parsed);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&parsed);
    out.insert(out.end(), bytes, bytes + 4);
    return out;
}

// The forwarder and the TCP relay mark their sockets (SO_MARK), so that the
// interception lets their queries pass: that needs CAP_NET_ADMIN, and tests
// of their traffic skip without it, saying `markingRefused`.
inline bool socketsCanBeMarked() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const uint32_t mark = 1;
    const bool marked = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
    if (fd >= 0) ::close(fd);
    return marked;
}
inline constexpr const char* markingRefused = "the proxy marks its sockets (SO_MARK), which needs CAP_NET_ADMIN";

// 0 for a message too short to have one.
inline uint16_t idOf(const Bytes& message) {
    return message.size() < 2 ? 0 : platform::readBigEndian16(message.data());
}

// A UDP server on 127.0.0.1 that the test drives by hand. Reads give up
// after a generous bound so that a fault fails the test instead of hanging it.
class LoopbackServer {
public:
    struct Datagram {
        Bytes data;
        sockaddr_in from{};
        uint16_t fromPort() const { return ntohs(from.sin_port); }
    };

    explicit LoopbackServer(const char* host = "127.0.0.1", uint16_t port = 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, host, &address.sin_addr);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
        int size = 8 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    }
    ~LoopbackServer() { ::close(fd); }

    uint16_t port() const { return boundPort; }
    std::string portText() const { return std::to_string(boundPort); }
    bool isBound() const { return bound; }

    std::optional<Datagram> receive(int waitMilliseconds = 10000) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, waitMilliseconds) != 1) return std::nullopt;
        Datagram datagram;
        datagram.data.resize(65536);
        socklen_t length = sizeof datagram.from;
        const ssize_t count = ::recvfrom(fd, datagram.data.data(), datagram.data.size(), 0,
                                         reinterpret_cast<sockaddr*>(&datagram.from), &length);
        if (count < 0) return std::nullopt;
        datagram.data.resize(size_t(count));
        return datagram;
    }
    // Nothing waiting right now.
    bool idle() {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 0;
    }
    void reply(const Datagram& to, const Bytes& data) {
        ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to.from), sizeof to.from);
    }

private:
    int fd = -1;
    uint16_t boundPort = 0;
    bool bound = false;
};

// A TCP listener on the loopback with one accepted connection at a time.
class LoopbackTCPServer {
public:
    explicit LoopbackTCPServer(const char* host = "127.0.0.1", uint16_t port = 0) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, host, &address.sin_addr);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
    }
    ~LoopbackTCPServer() {
        if (peer >= 0) ::close(peer);
        ::close(listener);
    }
    uint16_t port() const { return boundPort; }
    std::string portText() const { return std::to_string(boundPort); }
    // No connection is waiting to be accepted.
    bool noneWaiting() {
        pollfd ready{listener, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 0;
    }
    bool accept(int waitMilliseconds = 10000) {
        pollfd ready{listener, POLLIN, 0};
        if (::poll(&ready, 1, waitMilliseconds) != 1) return false;
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return peer >= 0;
    }
    // Reads until `count` bytes came or the peer ended its side.
    Bytes read(size_t count, int waitMilliseconds = 10000) {
        Bytes out;
        while (out.size() < count) {
            pollfd ready{peer, POLLIN, 0};
            if (::poll(&ready, 1, waitMilliseconds) != 1) break;
            uint8_t buffer[4096];
            const ssize_t got = ::recv(peer, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // True once the peer ended its side.
    bool readsEnd(int waitMilliseconds = 10000) {
        pollfd ready{peer, POLLIN, 0};
        if (::poll(&ready, 1, waitMilliseconds) != 1) return false;
        uint8_t byte;
        return ::recv(peer, &byte, 1, 0) == 0;
    }
    // True once the peer ended its side, after all it sent was read and dropped.
    bool drainsToEnd(int waitMilliseconds = 10000) {
        for (;;) {
            pollfd ready{peer, POLLIN, 0};
            if (::poll(&ready, 1, waitMilliseconds) != 1) return false;
            uint8_t buffer[65536];
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) return got == 0 || errno == ECONNRESET;
        }
    }
    void write(const Bytes& data) { ::send(peer, data.data(), data.size(), MSG_NOSIGNAL); }
    void endWriting() { ::shutdown(peer, SHUT_WR); }
    void closePeer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

private:
    int listener = -1;
    int peer = -1;
    uint16_t boundPort = 0;
};

// A message with its two length bytes.
inline Bytes framed(const Bytes& message) {
    Bytes out(message.size() + 2);
    out[0] = uint8_t(message.size() >> 8);
    out[1] = uint8_t(message.size());
    std::copy(message.begin(), message.end(), out.begin() + 2);
    return out;
}

inline Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Replies handed to askers, from any thread.
class Replies {
public:
    std::function<void(Bytes)> collector() {
        return [this](Bytes reply) {
            std::lock_guard guard(lock);
            received.push_back(std::move(reply));
            condition.notify_all();
        };
    }
    // What came, once `count` replies came; when a fault kept them away too
    // long, a failure and empty replies in place of those missing, so that
    // no test reads past what came.
    std::vector<Bytes> waitFor(size_t count) {
        std::unique_lock guard(lock);
        condition.wait_for(guard, std::chrono::seconds(20), [&] { return received.size() >= count; });
        std::vector<Bytes> got = received;
        if (got.size() < count) {
            ADD_FAILURE() << "only " << got.size() << " of " << count << " replies came";
            got.resize(count);
        }
        return got;
    }
    std::vector<Bytes> all() {
        std::lock_guard guard(lock);
        return received;
    }

private:
    std::mutex lock;
    std::condition_variable condition;
    std::vector<Bytes> received;
};

}  // namespace dnstest
