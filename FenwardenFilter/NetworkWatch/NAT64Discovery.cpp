/*
 * Finds the NAT64 prefixes in use on each interface from two sources: options of router
 * advertisements, read by a netlink thread, and the addresses a DNS64 resolver makes up for
 * "ipv4only.arpa". Each source fills its own map under `lock`, and `prefixes` merges the two on
 * demand. Advertised prefixes expire on the clock, while resolved ones stay until the next lookup
 * replaces them all. `networkChanged` starts that lookup and lets only one run at a time. The
 * change callback is called without `lock`, and has to be set before `listen` to hear of the first
 * advertisement.
 */
#include "FenwardenFilter/NetworkWatch/NAT64Discovery.h"

#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <pthread.h>

#include <algorithm>
#include <utility>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace fenwarden {
namespace {

constexpr uint8_t pref64Option = 38;
constexpr size_t pref64Size = 16;
// The length byte of an option counts units of 8 bytes, header included, so the 16 bytes of this
// option appear as 2.
constexpr size_t optionUnit = 8;
// Prefix length codes 0 to 5 of the option; 6 and 7 are reserved.
constexpr std::array<int, 6> pref64Lengths{96, 64, 56, 48, 40, 32};
// RFC 6052 lengths, most common first: an address that holds the well-known
// address at several places is read under the first length that fits.
constexpr std::array<int, 6> synthesisLengths{96, 64, 56, 48, 40, 32};
// The name "ipv4only.arpa" has just these two IPv4 addresses, so finding one inside an IPv6
// address shows where the prefix ends.
constexpr uint32_t ipv4onlyFirst = 0xC00000AA;   // 192.0.0.170
constexpr uint32_t ipv4onlySecond = 0xC00000AB;  // 192.0.0.171

std::vector<IPv6::Address> systemResolver(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    // Naming one socket type gives each address once; otherwise `getaddrinfo` repeats it for each
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    // A failed lookup looks like one without answers, and so clears the resolved prefixes in
    // `discovered`.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
    std::vector<IPv6::Address> addresses;
    for (const addrinfo* each = found; each; each = each->ai_next) {
        if (each->ai_family != AF_INET6 || each->ai_addrlen < sizeof(sockaddr_in6)) continue;
        IPv6::Address address;
        std::memcpy(address.data(), reinterpret_cast<const sockaddr_in6*>(each->ai_addr)->sin6_addr.s6_addr, 16);
        addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}

}  // namespace

NAT64Discovery::NAT64Discovery(const platform::Clock& clock, Resolver resolver, RouteOf routeOf)
    : clock(clock), resolver(std::move(resolver)), routeOf(std::move(routeOf)) {}

NAT64Discovery& NAT64Discovery::shared() {
    static NAT64Discovery* const discovery = [] {
        // Never freed: its reader thread uses it until the process ends.
        auto* made = new NAT64Discovery(platform::Clock::current(), systemResolver, [](const IPv6::Address& address) {
            return RouteProbe::shared().table(IPv6::string(address));
        });
        // Set before the thread and the routing listener start, so that no change goes unreported.
        made->onChange([] { NAT64::networkChanged(); });
        made->listen();
        RoutingSocket::shared().listen([made](const RoutingSocket::Message& message) {
            // Lost messages may have held an address change, so they count as one.
            if (message.isAddress() || message.lost) made->networkChanged();
        });
        // The first lookup; without it, nothing would be resolved until an address changes.
        made->networkChanged();
        return made;
    }();
    return *discovery;
}

std::vector<NAT64Discovery::Pref64> NAT64Discovery::readPref64(platform::ByteSpan options) {
    std::vector<Pref64> found;
    size_t offset = 0;
    // `offset` never passes the end, since each length is checked below before it is added; the
    // unsigned subtraction therefore cannot wrap.
    while (options.size() - offset >= 2) {
        const size_t length = size_t(options[offset + 1]) * optionUnit;
        // A zero length would never advance; a long one runs past the end.
        if (length == 0 || length > options.size() - offset) break;
        const auto option = options.subspan(offset, length);
        offset += length;
        if (option[0] != pref64Option || option.size() != pref64Size) continue;
        const uint16_t word = platform::readBigEndian16(&option[2]);
        // The low 3 bits are the length code, the upper 13 the lifetime in units of 8 seconds. The
        // word 0x0259 (601) gives code 1, a /64, and 75 * 8 = 600 seconds.
        const unsigned code = word & 0x7;
        if (code >= pref64Lengths.size()) continue;
        // The option carries only the first 12 bytes of the prefix, enough for a /96; the last 4
        // stay zero.
        std::array<uint8_t, 16> bytes{};
        std::copy(option.begin() + 4, option.end(), bytes.begin());
        if (auto prefix = NAT64::Prefix::fromBytes(bytes, pref64Lengths[code])) {
            found.push_back({*prefix, uint32_t(word >> 3) * 8});
        }
    }
    return found;
}

std::optional<NAT64::Prefix> NAT64Discovery::synthesisPrefix(const IPv6::Address& address) {
    for (const int length : synthesisLengths) {
        const auto prefix = NAT64::Prefix::fromBytes(address, length);
        if (!prefix) continue;
        const auto embedded = NAT64::embedded(address, *prefix);
        if (embedded == ipv4onlyFirst || embedded == ipv4onlySecond) return prefix;
    }
    return std::nullopt;
}

void NAT64Discovery::onChange(std::function<void()> changed) {
    std::lock_guard hold(lock);
    changeCallback = std::move(changed);
}

void NAT64Discovery::advertised(const std::string& interface, platform::ByteSpan options) {
    const auto offered = readPref64(options);
    if (offered.empty()) return;
    const double now = clock.uptime();
    {
        std::lock_guard hold(lock);
        auto& known = advertisedPrefixes[interface];
        // Expired entries are removed only here, when the interface gets a new offer; `prefixes`
        // skips them until then.
        std::erase_if(known, [&](const Advertised& old) { return old.expiresAt <= now; });
        for (const auto& each : offered) {
            // The old entry goes first, so a repeated offer renews the expiry instead of adding a
            // duplicate, and a lifetime of 0 withdraws the prefix. At uptime 1000, a lifetime of
            // 600 lasts until 1600.
            std::erase_if(known, [&](const Advertised& old) { return old.prefix == each.prefix; });
            if (each.lifetime > 0) known.push_back({each.prefix, now + each.lifetime});
        }
        // The subscript above creates an entry even for an unknown interface; an empty one is not
        // kept.
        if (known.empty()) advertisedPrefixes.erase(interface);
    }
    changed();
}

void NAT64Discovery::networkChanged() {
    {
        std::lock_guard hold(lock);
        // Changes during a lookup are folded into one repeat: three of them lead to a single
        // further run, which starts after the last and so sees its effect.
        if (resolving) {
            resolveAgain = true;
            return;
        }
        resolving = true;
    }
    // The resolver may block for long, so it runs on a queue and not on the caller's thread. The
    // object must outlive the queued work.
    platform::DispatchQueue::global().async([this] { discover(); });
}

void NAT64Discovery::discover() {
    std::map<std::string, std::vector<NAT64::Prefix>> found;
    for (const auto& address : resolver("ipv4only.arpa")) {
        const auto prefix = synthesisPrefix(address);
        if (!prefix) continue;
        // A prefix no interface leads to cannot be told apart from the others.
        const auto interface = routeOf(address);
        if (!interface) continue;
        auto& prefixes = found[*interface];
        // The two well-known addresses normally yield the same prefix, which is kept once.
        if (std::find(prefixes.begin(), prefixes.end(), *prefix) == prefixes.end()) prefixes.push_back(*prefix);
    }
    discovered(std::move(found));
}

void NAT64Discovery::discovered(std::map<std::string, std::vector<NAT64::Prefix>> found) {
    bool again = false;
    bool differs = false;
    {
        std::lock_guard hold(lock);
        // Compared before the move below empties `found`.
        differs = found != resolvedPrefixes;
        resolvedPrefixes = std::move(found);
        again = std::exchange(resolveAgain, false);
        // Stays set when a repeat is due, so a change arriving before that run is queued cannot
        // start a second one beside it.
        resolving = again;
    }
    if (differs) changed();
    if (again) platform::DispatchQueue::global().async([this] { discover(); });
}

void NAT64Discovery::changed() {
    std::function<void()> callback;
    {
        std::lock_guard hold(lock);
        // Copied so that the call happens without `lock`; the callback may then call `prefixes`,
        // which takes it.
        callback = changeCallback;
    }
    if (callback) callback();
}

void NAT64Discovery::listen() {
    auto socket = platform::netlink::NetlinkSocket::open();
    // On failure no thread starts, and the lookups remain the only source.
    if (!socket || !socket->join(RTNLGRP_ND_USEROPT)) {
        std::lock_guard hold(lock);
        socketError = errno;
        return;
    }
    // The thread owns the socket and uses `this` with nothing to stop or join it, so the object
    // must live as long as the process.
    std::thread([this, socket = std::move(*socket)]() mutable {
        pthread_setname_np(pthread_self(), "nat64 discovery");
        platform::Bytes buffer(65536);
        for (;;) {
            const auto received = socket.receive(buffer);
            // The kernel dropped messages because the socket's buffer was full. The socket still
            // works, so reading goes on.
            if (received.error == ENOBUFS) continue;
            if (received.error != 0 || received.length == 0) {
                std::lock_guard hold(lock);
                // An empty read has no error code of its own; EPIPE makes `failure` report the end
                // of the reader all the same.
                socketError = received.error != 0 ? received.error : EPIPE;
                return;
            }
            const auto split = platform::netlink::splitMessages(platform::ByteSpan(buffer.data(), received.length));
            for (const auto& message : split.messages) {
                const auto record = platform::netlink::readUserOptions(message);
                if (!record || record->icmpType != ND_ROUTER_ADVERT) continue;
                // An interface that is already gone has no name, and its options are dropped.
                if (const auto name = platform::netlink::interfaceName(record->index)) advertised(*name, record->options);
            }
        }
    }).detach();
}

std::vector<NAT64::Prefix> NAT64Discovery::prefixes(const std::string& interface) const {
    const double now = clock.uptime();
    std::vector<NAT64::Prefix> result;
    std::lock_guard hold(lock);
    // Advertised prefixes come first in the result; a resolved one is added only if it is not
    // there yet.
    if (const auto found = advertisedPrefixes.find(interface); found != advertisedPrefixes.end()) {
        for (const auto& each : found->second) {
            if (each.expiresAt > now) result.push_back(each.prefix);
        }
    }
    if (const auto found = resolvedPrefixes.find(interface); found != resolvedPrefixes.end()) {
        for (const auto& prefix : found->second) {
            if (std::find(result.begin(), result.end(), prefix) == result.end()) result.push_back(prefix);
        }
    }
    return result;
}

// None as long as `listen` and its thread have met no lasting error; otherwise the error number
// that ended them.
std::optional<int> NAT64Discovery::failure() const {
    std::lock_guard hold(lock);
    return socketError;
}

}  // namespace fenwarden
