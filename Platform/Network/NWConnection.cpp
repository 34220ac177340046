/*
 * Runs non-blocking TCP and UDP connections on one event loop shared by the process, and reports
 * back on the queue given to `start`. `start` finds the address, `connect` makes the socket on the
 * loop's thread and `ready` handles its events. `send` and `receive` append to lists under the
 * lock and post to the loop, which writes or reads; `sendNow` skips the lists and sends from the
 * caller's thread. The state sits in a shared `Core`, and its methods ending in `Locked` expect
 * the mutex to be held. `finishLocked` is the one way into failed and cancelled, and nothing leads
 * out of them.
 */
#include "Platform/Network/NWConnection.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Control/IOLoop.h"
#include "Platform/Network/SocketAddress.h"

namespace platform {

namespace {

using State = NWConnection::State;

// Made on first use and not destroyed, so connections that end during process exit still find it.
detail::IOLoop& loop() {
    static detail::IOLoop* const instance = new detail::IOLoop();
    return *instance;
}

// The 16-bit length field of UDP also counts its 8-byte header, so a payload has at most 65527
// bytes and fits.
constexpr size_t datagramLimit = 65536;

// Where `receiveEach` reads datagrams, a batch per system call. Left
// uninitialised, so only the pages datagrams reach are ever backed.
struct DatagramBatch {
    static constexpr unsigned size = 16;

    // Datagram 3, for example, starts at 3 * 65536 = 196608. The headers point at this object's
    // own `parts`, so it must not be moved or copied once built; `Core` keeps it behind a pointer.
    DatagramBatch() : storage(std::make_unique_for_overwrite<uint8_t[]>(size * datagramLimit)) {
        for (unsigned each = 0; each < size; ++each) {
            parts[each] = {storage.get() + each * datagramLimit, datagramLimit};
            headers[each].msg_hdr.msg_iov = &parts[each];
            headers[each].msg_hdr.msg_iovlen = 1;
        }
    }
    // `index` must be below the count the last recvmmsg gave. The bytes hold until the next read
    // overwrites them.
    ByteSpan datagram(int index) const { return {storage.get() + size_t(index) * datagramLimit, headers[index].msg_len}; }

    std::unique_ptr<uint8_t[]> storage;
    iovec parts[size]{};
    mmsghdr headers[size]{};
};

// Errors that mean the endpoint cannot be reached now but may be later.
bool isNoPath(int error) {
    // For these `connect` and `ready` go to waiting, from where `pathsChanged` tries again. Other
    // connect errors are final.
    return error == ENETUNREACH || error == EHOSTUNREACH || error == ENODEV || error == EADDRNOTAVAIL ||
           error == ENETDOWN;
}

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    int family() const { return storage.ss_family; }
};

// Gives none for a host name, which sends `start` to the resolver. For "fe80::1%eth0" the text is
// cut to its first 7 characters for inet_pton, and the zone is read from position 8 of the full
// text, past the percent sign.
std::optional<Address> numericAddress(const NWEndpoint& endpoint) {
    Address address;
    std::string text = endpoint.host.text;
    if (auto zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(endpoint.port);
        address.length = sizeof(sockaddr_in);
        return address;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(endpoint.port);
        if (text.size() != endpoint.host.text.size()) {
            // A zone that names no interface gives 0, which means no scope.
            v6->sin6_scope_id = if_nametoindex(endpoint.host.text.substr(text.size() + 1).c_str());
        }
        address.length = sizeof(sockaddr_in6);
        return address;
    }
    return std::nullopt;
}

// Blocking: run on the worker pool.
std::optional<Address> resolved(const NWEndpoint& endpoint) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    // Without a service name the addresses come back with port 0, so the port is filled in below.
    // The first address of the list is the one used; the others are not tried.
    if (getaddrinfo(endpoint.host.text.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
    Address address;
    // Copied out before the list that owns it is freed.
    std::memcpy(&address.storage, list->ai_addr, list->ai_addrlen);
    address.length = list->ai_addrlen;
    freeaddrinfo(list);
    if (address.family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(endpoint.port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(endpoint.port);
    }
    return address;
}

// The local address (without its port) of a socket.
Bytes localAddressOf(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
    return addressBytes(storage);
}

}  // namespace

std::optional<uint16_t> NWEndpoint::parsePort(const std::string& text) {
    // Five digits reach 99999 at most, so `value` can't overflow. Leading zeros pass, "00080"
    // being 80, while "0" and "65536" fall to the range check below.
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char each : text) {
        if (each < '0' || each > '9') return std::nullopt;
        value = value * 10 + unsigned(each - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return uint16_t(value);
}

NWEndpoint::Host NWEndpoint::Host::from(const std::string& text) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return {Kind::ipv4, text};
    // The zone is left out for the test only; the host keeps the full text, from which
    // `numericAddress` reads the zone later. Without a percent sign the whole text is tested.
    const std::string plain = text.substr(0, text.find('%'));
    if (inet_pton(AF_INET6, plain.c_str(), buffer) == 1) return {Kind::ipv6, text};
    return {Kind::name, text};
}

// Tasks posted to the loop hold a strong reference and so keep the object alive until they have
// run. The loop's watch and the path watch hold weak ones, so being registered doesn't prolong its
// life.
struct NWConnection::Core : std::enable_shared_from_this<Core> {
    struct Outgoing {
        Bytes data;
        // Bytes the kernel has already taken; it grows past 0 between attempts only for TCP.
        size_t offset = 0;
        // Marks the end of sending: the entry has no data and leads to a shutdown.
        bool final = false;
        SendCompletion completion;
    };
    struct Incoming {
        // The two limits steer stream reads. A datagram is delivered whole, whatever they say.
        size_t minimum = 1;
        size_t maximum = datagramLimit;
        ReceiveCompletion completion;
    };

    Core(NWEndpoint endpoint, NWParameters parameters, PathSource& paths)
        : endpoint(std::move(endpoint)), parameters(std::move(parameters)), paths(paths) {}

    ~Core() {
        if (key) loop().close(key);
        if (pathWatch) paths.unwatch(pathWatch);
    }

    // Constant, so the worker that resolves the name can read it without the lock.
    const NWEndpoint endpoint;
    const NWParameters parameters;
    PathSource& paths;

    std::mutex lock;
    State current = State::setup;
    std::optional<DispatchQueue> queue;
    std::function<void(State)> stateHandler;
    std::function<void(bool)> viabilityHandler;
    std::function<void(bool)> betterPathHandler;
    std::optional<Address> address;
    int fd = -1;
    // The loop's handle for the watch on `fd`; 0 while there is none.
    uint64_t key = 0;
    // What the loop was last asked to watch: a change costs it a wake-up.
    uint32_t watched = 0;
    // `sendNow` calls past the lock that still use `fd`: it is closed only
    // once they are done, so none reaches a later socket of the same number.
    std::atomic<int> sendersOut{0};
    uint64_t pathWatch = 0;
    bool connecting = false;
    bool viable = true;
    bool betterPathOffered = false;
    bool peerEnded = false;
    Bytes local;  // the local address taken at connect
    // Stream bytes read from the socket but not yet delivered; they wait for the next receive.
    Bytes inbound;
    std::deque<Outgoing> sends;
    std::deque<Incoming> receives;
    // For `receiveEach`; the batch is read and handed on by the loop's thread only.
    std::shared_ptr<const DatagramHandler> eachDatagram;
    std::unique_ptr<DatagramBatch> batch;

    bool isTCP() const { return parameters.transport == NWParameters::Transport::tcp; }
    bool isFinal() const { return current == State::failed || current == State::cancelled; }

    // Handlers are queued under the lock, so they run in the order the
    // events happened.
    void setStateLocked(State state) {
        // A retry that again finds no path stays in waiting without a second call of the handler.
        if (current == state) return;
        current = state;
        if (stateHandler && queue) queue->async([handler = stateHandler, state] { handler(state); });
    }

    void start(DispatchQueue on) {
        std::lock_guard guard(lock);
        if (current != State::setup) return;
        queue = std::move(on);
        std::weak_ptr<Core> weak = weak_from_this();
        // The callback takes no lock and only hops to the loop. So `pathsChanged` runs on the
        // loop's thread, and an unwatch it leads to doesn't come from inside the watch's own
        // callback.
        pathWatch = paths.watch([weak] {
            loop().post([weak] {
                if (auto core = weak.lock()) core->pathsChanged();
            });
        });
        setStateLocked(State::preparing);
        if (auto numeric = numericAddress(endpoint)) {
            address = numeric;
            loop().post([self = shared_from_this()] { self->connect(); });
            return;
        }
        // The name lookup blocks and would hold up every connection on the loop.
        DispatchQueue::global().async([self = shared_from_this()] {
            auto found = resolved(self->endpoint);
            std::lock_guard guard(self->lock);
            // Cancelled during the lookup: the address is dropped and no socket is made.
            if (self->isFinal()) return;
            if (!found) return self->finishLocked(State::failed, EHOSTUNREACH);
            self->address = found;
            loop().post([self] { self->connect(); });
        });
    }

    // On the loop's thread.
    void connect() {
        std::lock_guard guard(lock);
        // The task may run after a cancel, and a path change may ask for a retry when a socket
        // already exists; both end here.
        if (isFinal() || fd >= 0 || !address) return;
        const int type = SOCK_NONBLOCK | SOCK_CLOEXEC | (isTCP() ? SOCK_STREAM : SOCK_DGRAM);
        const int socketFD = ::socket(address->family(), type, 0);
        if (socketFD < 0) return finishLocked(State::failed, errno);
        // Before connecting, because the mark and the device take part in the choice of route,
        // which connect makes.
        int error = configure(socketFD);
        if (error == 0 && ::connect(socketFD, reinterpret_cast<const sockaddr*>(&address->storage), address->length) != 0) {
            error = errno;
        }
        // EINPROGRESS is the usual answer for TCP on a non-blocking socket: `ready` learns the
        // outcome. UDP connects at once and becomes ready below.
        if (error != 0 && error != EINPROGRESS) {
            ::close(socketFD);
            // `fd` is still -1 here, so a later `connect` passes its first check. Sends and
            // receives stay queued meanwhile.
            if (isNoPath(error)) return setStateLocked(State::waiting);
            return finishLocked(State::failed, error);
        }
        fd = socketFD;
        connecting = error == EINPROGRESS;
        std::weak_ptr<Core> weak = weak_from_this();
        // Starts with no events, which matches `watched` being 0; `updateEventsLocked` then asks
        // for the ones needed.
        key = loop().watch(fd, 0, [weak](uint32_t events) {
            if (auto core = weak.lock()) core->ready(events);
        });
        if (!connecting) becomeReadyLocked();
        updateEventsLocked();
    }

    // Gives 0 or the errno of the option that failed. `routeMovedLocked` uses it on its probe too,
    // so that the probe is routed like the connection itself.
    int configure(int socketFD) const {
        if (parameters.mark != 0 &&
            setsockopt(socketFD, SOL_SOCKET, SO_MARK, &parameters.mark, sizeof parameters.mark) != 0) {
            return errno;
        }
        // SO_RCVBUFFORCE needs privileges. Without them the plain option sets what the system
        // limit allows, and its failure doesn't stop the connection.
        if (parameters.receiveBuffer > 0 &&
            setsockopt(socketFD, SOL_SOCKET, SO_RCVBUFFORCE, &parameters.receiveBuffer, sizeof(int)) != 0) {
            setsockopt(socketFD, SOL_SOCKET, SO_RCVBUF, &parameters.receiveBuffer, sizeof(int));
        }
        if (const auto& required = parameters.requiredInterface) {
            if (setsockopt(socketFD, SOL_SOCKET, SO_BINDTODEVICE, required->name.c_str(),
                           socklen_t(required->name.size())) != 0) {
                return errno;
            }
        }
        return 0;
    }

    void becomeReadyLocked() {
        connecting = false;
        // Taken before anything is reported, as the address later probes are compared with.
        local = localAddressOf(fd);
        setStateLocked(State::ready);
        // Sends queued before the connection was ready go out now, in their order.
        flushLocked();
    }

    // Must follow each change to the lists, the datagram handler or `connecting`, or the loop
    // keeps watching for the old events. EPOLLOUT reports the end of a connect and room for queued
    // sends. EPOLLIN is asked for only while someone wants data; otherwise it stays in the kernel,
    // where a full TCP window slows the peer.
    void updateEventsLocked() {
        if (!key) return;
        uint32_t events = 0;
        if (connecting || (!sends.empty() && current == State::ready)) events |= EPOLLOUT;
        if ((!receives.empty() || eachDatagram) && !connecting) events |= EPOLLIN;
        if (events == watched) return;
        watched = events;
        loop().change(key, events);
    }

    // On the loop's thread.
    void ready(uint32_t events) {
        bool drain = false;
        {
            std::lock_guard guard(lock);
            if (fd < 0 || isFinal()) return;
            if (connecting) {
                int error = 0;
                socklen_t length = sizeof error;
                // SO_ERROR holds the outcome of the connect. 0 without EPOLLOUT means it is still
                // under way, and nothing changes.
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error == 0 && (events & EPOLLOUT)) {
                    becomeReadyLocked();
                } else if (error != 0) {
                    closeSocketLocked();
                    if (isNoPath(error)) return setStateLocked(State::waiting);
                    return finishLocked(State::failed, error);
                }
            }
            if (current == State::ready) {
                if (events & EPOLLOUT) flushLocked();
                if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                    // Decided under the lock but done after it is released, because
                    // `drainDatagrams` takes the lock itself.
                    drain = eachDatagram != nullptr;
                    if (!drain) readLocked();
                }
            }
            updateEventsLocked();
        }
        if (drain) drainDatagrams();
    }

    // On the loop's thread: reads batches until none is waiting and hands
    // each datagram on, all with the lock released, so that senders never
    // wait for a read and the handler may send. Only this thread closes the
    // socket, so it stays open meanwhile.
    void drainDatagrams() {
        for (;;) {
            std::shared_ptr<const DatagramHandler> handler;
            int socket;
            {
                // Looked up again for each batch, so a cancel stops the loop after the current
                // one. The copied pointer keeps the handler alive through its calls even if
                // `finishLocked` lets go of it.
                std::lock_guard guard(lock);
                if (fd < 0 || current != State::ready || !eachDatagram) return;
                handler = eachDatagram;
                socket = fd;
            }
            const int count = ::recvmmsg(socket, batch->headers, DatagramBatch::size, MSG_DONTWAIT, nullptr);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) return;
            // The handler gets an empty datagram with the error, such as ECONNREFUSED after an
            // ICMP answer. The connection stays ready.
            if (count < 0) return (*handler)({}, errno);
            for (int each = 0; each < count; ++each) (*handler)(batch->datagram(each), std::nullopt);
            // Fewer than asked for, say 5 of 16, means the socket was empty, which saves a call
            // that would just give EAGAIN.
            if (count < int(DatagramBatch::size)) return;
        }
    }

    void flushLocked() {
        while (!sends.empty() && fd >= 0) {
            auto& front = sends.front();
            std::optional<int> error;
            if (front.final) {
                // The shutdown has its place in the list, so data queued before it is written
                // first.
                if (::shutdown(fd, SHUT_WR) != 0) error = errno;
            } else {
                const ssize_t sent = ::send(fd, front.data.data() + front.offset, front.data.size() - front.offset,
                                            MSG_NOSIGNAL | MSG_DONTWAIT);
                // The entry stays in front with its offset, and the next EPOLLOUT goes on from
                // there.
                if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return;
                if (sent < 0) {
                    error = errno;
                } else {
                    front.offset += size_t(sent);
                    // TCP may take part of the data: if 4000 of 10000 bytes went out, the next
                    // pass sends the other 6000. A datagram goes out whole or not at all.
                    if (isTCP() && front.offset < front.data.size()) continue;
                }
            }
            completeLocked(std::move(front.completion), error);
            sends.pop_front();
        }
    }

    void completeLocked(SendCompletion completion, std::optional<int> error) {
        // Queued, not called here: the lock is held, and a completion that sends again would wait
        // for it for ever.
        if (completion && queue) queue->async([completion = std::move(completion), error] { completion(error); });
    }

    void deliverLocked(ReceiveCompletion completion, std::optional<Bytes> content, bool complete,
                       std::optional<int> error) {
        if (!queue) return;
        queue->async([completion = std::move(completion), content = std::move(content), complete, error]() mutable {
            completion(std::move(content), complete, error);
        });
    }

    void readLocked() {
        // `fd` is checked on each pass, because a failed stream read closes the socket and clears
        // the list.
        while (!receives.empty() && fd >= 0) {
            if (isTCP() ? !readStreamLocked() : !readDatagramLocked()) return;
        }
    }

    // False when nothing more can be read now.
    bool readDatagramLocked() {
        Bytes buffer(datagramLimit);
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // The receive stays at the front until a datagram comes.
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) return false;
        auto waiting = std::move(receives.front());
        receives.pop_front();
        if (count < 0) {
            deliverLocked(std::move(waiting.completion), std::nullopt, false, errno);
        } else {
            buffer.resize(size_t(count));
            // Each datagram counts as complete. An empty one arrives as empty content, not as
            // none.
            deliverLocked(std::move(waiting.completion), std::move(buffer), true, std::nullopt);
        }
        return true;
    }

    // Serves the front receive, first from `inbound`, then from the socket. With a minimum of 4
    // and a maximum of 10, 16 bytes at hand deliver 10 and leave 6 for the next receive, which may
    // then need no read. False when the minimum isn't reached yet; the bytes read so far stay in
    // `inbound`.
    bool readStreamLocked() {
        auto& waiting = receives.front();
        std::optional<int> error;
        while (!peerEnded && inbound.size() < waiting.minimum) {
            uint8_t buffer[16384];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) break;
            if (count < 0) {
                error = errno;
                break;
            }
            // The end of the stream lifts the minimum: what is left is delivered even if it is too
            // short.
            if (count == 0) peerEnded = true;
            inbound.insert(inbound.end(), buffer, buffer + count);
        }
        if (!error && !peerEnded && inbound.size() < waiting.minimum) return false;
        const size_t taken = std::min(inbound.size(), waiting.maximum);
        std::optional<Bytes> content;
        if (taken > 0) content = Bytes(inbound.begin(), inbound.begin() + long(taken));
        inbound.erase(inbound.begin(), inbound.begin() + long(taken));
        // Moved out first, since `waiting` refers to the entry that pop_front destroys.
        auto completion = std::move(waiting.completion);
        receives.pop_front();
        // Complete only with the last bytes taken; a receive after that gets no content and
        // complete again. On an error, bytes read before it are delivered along with it, and only
        // then does the connection fail.
        deliverLocked(std::move(completion), std::move(content), peerEnded && inbound.empty(), error);
        if (error) finishLocked(State::failed, *error);
        return true;
    }

    // Leaves the members as if no socket had been made, so `connect` can start over. `fd` becomes
    // -1 under the lock, so a later `sendNow` turns back, and those already counted are waited
    // for. They don't take the lock again, so waiting while holding it can't block them.
    void closeSocketLocked() {
        if (key) {
            loop().close(key, [self = shared_from_this()] { self->waitForSenders(); });
        } else if (fd >= 0) {
            waitForSenders();
            ::close(fd);
        }
        key = 0;
        watched = 0;
        fd = -1;
        connecting = false;
    }

    // Each is one system call under way.
    void waitForSenders() const {
        while (sendersOut.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }

    // Failed or cancelled: everything waiting completes with the error and
    // the handlers are let go, so that nothing they hold stays alive.
    void finishLocked(State state, int error) {
        // The first end wins: a cancel after a failure changes nothing and reports nothing.
        if (isFinal()) return;
        closeSocketLocked();
        // Before the completions, so the queue gets the new state first, and before `stateHandler`
        // is cleared below, or the last state would go unreported.
        setStateLocked(state);
        for (auto& each : sends) completeLocked(std::move(each.completion), error);
        sends.clear();
        for (auto& each : receives) deliverLocked(std::move(each.completion), std::nullopt, false, error);
        receives.clear();
        stateHandler = nullptr;
        eachDatagram = nullptr;
        viabilityHandler = nullptr;
        betterPathHandler = nullptr;
        if (pathWatch) {
            // Not from under the change watch's own callback: this runs on
            // the loop's thread or the caller's.
            paths.unwatch(pathWatch);
            pathWatch = 0;
        }
    }

    // On the loop's thread.
    void pathsChanged() {
        std::unique_lock guard(lock);
        if (isFinal() || current == State::setup) return;
        if (current == State::waiting) {
            // `connect` takes the lock itself, and the mutex is not recursive.
            guard.unlock();
            return connect();
        }
        if (const auto& required = parameters.requiredInterface) {
            // The path source is asked without the lock. `required` stays valid, as the parameters
            // are constant, but the state may have changed, so it is checked again after
            // relocking.
            guard.unlock();
            const auto available = paths.available();
            const bool present = std::any_of(available.begin(), available.end(),
                                             [&](const NWInterface& each) { return each.name == required->name; });
            // The handler is called on a change only: `viable` starts as true, so an interface
            // that stays present causes no call.
            guard.lock();
            if (present != viable && !isFinal()) {
                viable = present;
                if (viabilityHandler && queue) queue->async([handler = viabilityHandler, present] { handler(present); });
            }
            return;
        }
        // Offered once in the life of the connection, and only without a required interface.
        if (current == State::ready && !betterPathOffered && routeMovedLocked()) {
            betterPathOffered = true;
            if (betterPathHandler && queue) queue->async([handler = betterPathHandler] { handler(true); });
        }
    }

    // A fresh socket to the endpoint would leave from another address.
    bool routeMovedLocked() const {
        if (!address || local.empty()) return false;
        // Connecting a datagram socket sends nothing; it makes the kernel choose a route and a
        // local address. That is why a TCP connection is probed with one as well.
        const int probe = ::socket(address->family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return false;
        Bytes now;
        if (configure(probe) == 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address->storage), address->length) == 0) {
            now = localAddressOf(probe);
        }
        ::close(probe);
        // A probe that failed leaves `now` empty and counts as not moved.
        return !now.empty() && now != local;
    }
};

NWConnection::NWConnection(NWEndpoint endpoint, NWParameters parameters, PathSource& paths)
    : core(std::make_shared<Core>(std::move(endpoint), std::move(parameters), paths)) {}

void NWConnection::setStateUpdateHandler(std::function<void(State)> handler) {
    std::lock_guard guard(core->lock);
    core->stateHandler = std::move(handler);
}

void NWConnection::setViabilityUpdateHandler(std::function<void(bool)> handler) {
    std::lock_guard guard(core->lock);
    core->viabilityHandler = std::move(handler);
}

void NWConnection::setBetterPathUpdateHandler(std::function<void(bool)> handler) {
    std::lock_guard guard(core->lock);
    core->betterPathHandler = std::move(handler);
}

void NWConnection::start(DispatchQueue queue) { core->start(std::move(queue)); }

void NWConnection::cancel() {
    std::lock_guard guard(core->lock);
    core->finishLocked(State::cancelled, ECANCELED);
}

NWConnection::State NWConnection::state() const {
    std::lock_guard guard(core->lock);
    return core->current;
}

void NWConnection::send(Bytes content, SendCompletion completion) {
    std::lock_guard guard(core->lock);
    if (core->isFinal()) return core->completeLocked(std::move(completion), ECANCELED);
    core->sends.push_back({std::move(content), 0, false, std::move(completion)});
    // Before the connection is ready the task sends nothing, and `becomeReadyLocked` flushes the
    // list later. What the socket doesn't take at once makes `updateEventsLocked` ask for
    // EPOLLOUT.
    loop().post([self = core] {
        std::lock_guard guard(self->lock);
        if (self->current == State::ready) self->flushLocked();
        self->updateEventsLocked();
    });
}

void NWConnection::sendFinal(SendCompletion completion) {
    std::lock_guard guard(core->lock);
    if (core->isFinal()) return core->completeLocked(std::move(completion), ECANCELED);
    core->sends.push_back({{}, 0, true, std::move(completion)});
    loop().post([self = core] {
        std::lock_guard guard(self->lock);
        if (self->current == State::ready) self->flushLocked();
        self->updateEventsLocked();
    });
}

// Sends up to four parts as one datagram, without copying or queueing them. False means that
// nothing was sent: too many parts, a TCP connection, one that isn't ready, or a full socket
// buffer.
bool NWConnection::sendNow(std::initializer_list<ByteSpan> parts) {
    iovec pieces[4];
    size_t used = 0;
    for (const auto& part : parts) {
        if (used == std::size(pieces)) return false;
        pieces[used++] = {const_cast<uint8_t*>(part.data()), part.size()};
    }
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = used;
    int fd;
    {
        std::lock_guard guard(core->lock);
        // With sends still queued this datagram would overtake them.
        if (core->isTCP() || core->current != State::ready || core->fd < 0 || !core->sends.empty()) return false;
        fd = core->fd;
        // Counted under the same lock that gave `fd`: `closeSocketLocked` either finds the count
        // raised and waits, or has already set `fd` to -1.
        core->sendersOut.fetch_add(1, std::memory_order_acquire);
    }
    // Without the lock: the loop's thread reads replies meanwhile.
    bool sent;
    for (;;) {
        if (::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
            sent = true;
            break;
        }
        if (errno == EINTR) continue;
        // Other errors count as sent, like a datagram lost on its way, so true is no proof that it
        // left.
        sent = errno != EAGAIN;
        break;
    }
    // Pairs with the acquire in `waitForSenders`, so the system call is over before the socket is
    // closed.
    core->sendersOut.fetch_sub(1, std::memory_order_release);
    return sent;
}

void NWConnection::receiveEach(DatagramHandler each) {
    std::lock_guard guard(core->lock);
    if (core->isFinal() || core->isTCP()) return;
    core->eachDatagram = std::make_shared<const DatagramHandler>(std::move(each));
    // Made once and kept when the handler is replaced, since the loop's thread may be reading into
    // it right now.
    if (!core->batch) core->batch = std::make_unique<DatagramBatch>();
    loop().post([self = core] {
        std::lock_guard guard(self->lock);
        self->updateEventsLocked();
    });
}

void NWConnection::receiveMessage(ReceiveCompletion completion) {
    receive(1, datagramLimit, std::move(completion));
}

void NWConnection::receive(size_t minimum, size_t maximum, ReceiveCompletion completion) {
    std::lock_guard guard(core->lock);
    if (core->isFinal()) return core->deliverLocked(std::move(completion), std::nullopt, false, ECANCELED);
    // A minimum of 0 would complete a stream receive without reading, and a maximum of 0 would
    // take no bytes, so both are at least 1.
    core->receives.push_back({std::max<size_t>(minimum, 1), std::max<size_t>(maximum, 1), std::move(completion)});
    loop().post([self = core] {
        std::lock_guard guard(self->lock);
        // Tried at once, because bytes already in `inbound` cause no further EPOLLIN.
        if (self->current == State::ready) self->readLocked();
        self->updateEventsLocked();
    });
}

}  // namespace platform
