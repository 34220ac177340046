#include "FilterExtension/DNSProxy/DNSForwarder.h"

#include <algorithm>
#include <limits>

#include "Platform/AppProxy/ProxyMarks.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

using platform::Bytes;
using platform::ByteSpan;
using platform::NWConnection;

namespace {

constexpr size_t headerLength = 12;

using platform::uptime;

}  // namespace

std::shared_ptr<DNSForwarder> DNSForwarder::make(std::string server, uint16_t port,
                                                 std::optional<platform::NWInterface> interface) {
    return std::shared_ptr<DNSForwarder>(new DNSForwarder(std::move(server), port, std::move(interface)));
}

DNSForwarder::DNSForwarder(std::string server, uint16_t port, std::optional<platform::NWInterface> interface)
    : server(std::move(server)), port(port), interface(std::move(interface)), serial("dns forwarder"),
      lastReply(uptime()), published{0, -std::numeric_limits<double>::infinity()} {}

DNSForwarder::~DNSForwarder() {
    if (connection) connection->cancel();
}

std::optional<Bytes> DNSForwarder::questionBytes(ByteSpan message) {
    if (message.size() <= 11) return std::nullopt;
    if (message[4] == 0 && message[5] == 0) return std::nullopt;
    size_t offset = headerLength;
    while (offset < message.size()) {
        const uint8_t length = message[offset];
        if (length == 0) break;
        if (length >= 64) return std::nullopt;
        offset += size_t(length) + 1;
    }
    if (message.size() < offset + 5) return std::nullopt;
    Bytes question(message.begin() + headerLength, message.begin() + long(offset + 5));
    for (auto& byte : question) {
        if (byte >= 'A' && byte <= 'Z') byte = uint8_t(byte + 32);
    }
    return question;
}

Bytes DNSForwarder::serverFailure(ByteSpan query, size_t questionLength) {
    Bytes answer(query.begin(), query.begin() + long(std::min(query.size(), headerLength + questionLength)));
    answer.resize(std::max(answer.size(), headerLength));
    answer[2] = uint8_t((answer[2] & 0x79) | 0x80);
    answer[3] = 0x82;
    answer[4] = 0;
    answer[5] = 1;
    std::fill(answer.begin() + 6, answer.begin() + 12, 0);
    return answer;
}

void DNSForwarder::send(ByteSpan query, std::string program, Reply reply) {
    auto question = questionBytes(query);
    if (!question) return;
    serial.async([self = shared_from_this(), copy = Bytes(query.begin(), query.end()), question = std::move(*question),
                  program = std::move(program), reply = std::move(reply)]() mutable {
        self->sendOnQueue(std::move(copy), std::move(question), std::move(program), std::move(reply));
    });
}

void DNSForwarder::sendOnQueue(Bytes query, Bytes question, std::string program, Reply reply) {
    expireOld();
    auto asked = perProgram.find(program);
    if (pending.size() >= totalLimit || (asked != perProgram.end() && asked->second >= int64_t(programLimit))) {
        reply(serverFailure(query, question.size()));
        return;
    }
    if (looksStuck()) dropConnection();
    if (sentOnConnection >= recycleAfter && pending.empty()) dropConnection();

    const uint16_t id = freshID();
    const double now = uptime();
    pending[id] = Pending{platform::readBigEndian16(query.data()), std::move(question), std::move(reply), now, program};
    order.emplace_back(id, now);
    ++perProgram[program];
    publishCounts();

    query[0] = uint8_t(id >> 8);
    query[1] = uint8_t(id);
    usableConnection().send(std::move(query), nullptr);
    ++sentOnConnection;
}

// The oldest query in flight is the first of `order` still pending: the
// answered ones before it are passed by for good.
bool DNSForwarder::looksStuck() {
    while (orderStart < order.size() && !isPending(order[orderStart].first, order[orderStart].second)) ++orderStart;
    if (orderStart == order.size()) return false;
    const double earliest = order[orderStart].second;
    return uptime() - earliest > stuckAfter && lastReply < earliest;
}

bool DNSForwarder::isPending(uint16_t id, double sent) const {
    const auto found = pending.find(id);
    return found != pending.end() && found->second.sent == sent;
}

uint16_t DNSForwarder::freshID() const {
    for (;;) {
        const auto random = platform::randomBytes(2);
        const uint16_t id = platform::readBigEndian16(random.data());
        if (id != 0 && !pending.contains(id)) return id;
    }
}

void DNSForwarder::expireOld() {
    const double now = uptime();
    while (orderStart < order.size()) {
        const auto [id, sent] = order[orderStart];
        if (now - sent < expiry) break;
        if (isPending(id, sent)) remove(id);
        ++orderStart;
    }
    if (orderStart > compactAfter && order.size() < 2 * orderStart) {
        order.erase(order.begin(), order.begin() + long(orderStart));
        orderStart = 0;
    }
    publishCounts();
}

std::optional<DNSForwarder::Pending> DNSForwarder::remove(uint16_t id) {
    auto found = pending.find(id);
    if (found == pending.end()) return std::nullopt;
    Pending query = std::move(found->second);
    pending.erase(found);
    auto count = perProgram.find(query.program);
    if (count == perProgram.end() || --count->second <= 0) {
        if (count != perProgram.end()) perProgram.erase(count);
    }
    return query;
}

void DNSForwarder::publishCounts() {
    std::lock_guard guard(countsLock);
    published.waiting = int64_t(pending.size());
    if (!pending.empty()) published.lastSent = uptime();
}

DNSForwarder::Counts DNSForwarder::counts() const {
    std::lock_guard guard(countsLock);
    return published;
}

void DNSForwarder::close() {
    dropConnection();
    pending.clear();
    order.clear();
    perProgram.clear();
    orderStart = 0;
    publishCounts();
}

void DNSForwarder::dropConnection() {
    if (connection) connection->cancel();
    connection.reset();
}

void DNSForwarder::forgetIfCurrent(const NWConnection& dropped) {
    if (connection && *connection == dropped) dropConnection();
}

NWConnection DNSForwarder::usableConnection() {
    if (connection) {
        const auto state = connection->state();
        if (state != NWConnection::State::failed && state != NWConnection::State::cancelled) return *connection;
    }
    auto parameters = platform::NWParameters::udp();
    parameters.requiredInterface = interface;
    parameters.mark = platform::dnsProxyExemptMark;
    parameters.receiveBuffer = receiveBuffer;
    NWConnection fresh(platform::NWEndpoint::hostPort(server, port), parameters);
    std::weak_ptr<DNSForwarder> weak = weak_from_this();
    fresh.setStateUpdateHandler([weak, fresh](NWConnection::State state) mutable {
        if (state != NWConnection::State::failed) return;
        auto self = weak.lock();
        if (!self) return;
        fresh.cancel();
        self->serial.async([weak, fresh] {
            if (auto self = weak.lock()) self->forgetIfCurrent(fresh);
        });
    });
    auto dropWhen = [weak, fresh](bool condition) {
        if (!condition) return;
        auto self = weak.lock();
        if (!self) return;
        self->serial.async([weak, fresh] {
            if (auto self = weak.lock()) self->forgetIfCurrent(fresh);
        });
    };
    fresh.setViabilityUpdateHandler([dropWhen](bool viable) { dropWhen(!viable); });
    fresh.setBetterPathUpdateHandler([dropWhen](bool available) { dropWhen(available); });
    connection = fresh;
    sentOnConnection = 0;
    fresh.start(serial);
    receiveOn(fresh);
    return fresh;
}

void DNSForwarder::receiveOn(NWConnection on) {
    std::weak_ptr<DNSForwarder> weak = weak_from_this();
    on.receiveMessage([weak, on](std::optional<Bytes> content, bool, std::optional<int> error) {
        if (auto self = weak.lock()) self->received(on, std::move(content), error);
    });
}

void DNSForwarder::received(const NWConnection& on, std::optional<Bytes> content, std::optional<int> error) {
    if (content && content->size() >= headerLength) match(std::move(*content));
    if (!connection || !(*connection == on)) return;
    if (error) return dropConnection();
    receiveOn(on);
}

void DNSForwarder::match(Bytes message) {
    const uint16_t id = platform::readBigEndian16(message.data());
    auto found = pending.find(id);
    if (found == pending.end()) return;
    const auto question = questionBytes(message);
    if (!question || *question != found->second.question) return;
    auto query = remove(id);
    publishCounts();
    lastReply = uptime();
    message[0] = uint8_t(query->original >> 8);
    message[1] = uint8_t(query->original);
    query->reply(std::move(message));
}

}  // namespace fenwarden
