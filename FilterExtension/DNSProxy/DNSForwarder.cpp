/*
 * Forwards DNS queries of many programs over one shared UDP connection and hands each answer back
 * to its asker. A query gets a random id of its own while it waits in a slot; a reply must match
 * both that id and the question, and goes back with the asker's id restored. Methods ending in
 * Locked need the lock held. Replies are called after it is released. Old queries are expired when
 * the next one is sent, and a failed, stuck or worn connection is dropped there or by its handlers
 * and reopened on demand.
 */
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
// Random ids are drawn from the kernel this many at a time.
constexpr size_t randomIDsAtOnce = 256;

using platform::uptime;

// Label lengths are below 64 and so below 'A', which leaves them unchanged when whole questions
// are lowered.
uint8_t lowered(uint8_t byte) { return byte >= 'A' && byte <= 'Z' ? uint8_t(byte + 32) : byte; }

// The bytes of the first question (name, type, class) as they stand.
std::optional<ByteSpan> questionOf(ByteSpan message) {
    if (message.size() <= 11) return std::nullopt;
    if (message[4] == 0 && message[5] == 0) return std::nullopt;
    size_t offset = headerLength;
    while (offset < message.size()) {
        const uint8_t length = message[offset];
        if (length == 0) break;
        // Only plain labels are followed; a compression pointer has its top bits set and is
        // refused here.
        if (length >= 64) return std::nullopt;
        offset += size_t(length) + 1;
    }
    // Room for the closing zero, type and class; it also catches a label that runs past the end.
    // For "a.com" the zero is at 18, so 23 bytes are needed and the question is 11 long.
    if (message.size() < offset + 5) return std::nullopt;
    return message.subspan(headerLength, offset + 5 - headerLength);
}

// The first argument must already be lowered; only the second is folded here.
bool sameQuestion(ByteSpan lowercase, ByteSpan other) {
    return lowercase.size() == other.size() &&
           std::equal(lowercase.begin(), lowercase.end(), other.begin(),
                      [](uint8_t small, uint8_t any) { return small == lowered(any); });
}

}  // namespace

std::shared_ptr<DNSForwarder> DNSForwarder::make(std::string server, uint16_t port,
                                                 std::optional<platform::NWInterface> interface) {
    // The connection handlers use weak_from_this, which works only when a shared_ptr owns the
    // object.
    return std::shared_ptr<DNSForwarder>(new DNSForwarder(std::move(server), port, std::move(interface)));
}

// An infinite negative lastSent stands for no query yet.
DNSForwarder::DNSForwarder(std::string server, uint16_t port, std::optional<platform::NWInterface> interface)
    : server(std::move(server)), port(port), interface(std::move(interface)), serial("dns forwarder"),
      lastReply(uptime()), lastSent(-std::numeric_limits<double>::infinity()) {}

DNSForwarder::~DNSForwarder() {
    // The handlers hold the forwarder weakly, so an open connection does not keep it from being
    // destroyed.
    if (connection) connection->cancel();
}

std::optional<Bytes> DNSForwarder::questionBytes(ByteSpan message) {
    const auto question = questionOf(message);
    if (!question) return std::nullopt;
    Bytes lowercase(question->begin(), question->end());
    std::transform(lowercase.begin(), lowercase.end(), lowercase.begin(), lowered);
    return lowercase;
}

Bytes DNSForwarder::serverFailure(ByteSpan query, size_t questionLength) {
    // Keeps the id and the first question and cuts off whatever follows, such as additional
    // records.
    Bytes answer(query.begin(), query.begin() + long(std::min(query.size(), headerLength + questionLength)));
    answer.resize(std::max(answer.size(), headerLength));
    // Keeps the opcode and the recursion-desired bit, clears the authoritative and truncated bits
    // and marks a response: 0x01 becomes 0x81.
    answer[2] = uint8_t((answer[2] & 0x79) | 0x80);
    // Recursion available, with response code 2, server failure.
    answer[3] = 0x82;
    answer[4] = 0;
    answer[5] = 1;
    // The records of the other three sections were cut off, so their counts must be zero.
    std::fill(answer.begin() + 6, answer.begin() + 12, 0);
    return answer;
}

void DNSForwarder::send(ByteSpan query, const std::string& program, Reply reply) {
    const auto question = questionOf(query);
    // Without a readable question no reply could be matched, so the query is dropped and reply is
    // not called.
    if (!question) return;
    std::optional<NWConnection> via;
    uint16_t id = 0;
    {
        std::lock_guard guard(lock);
        // Taken under the lock, so the times in order ascend, which expireOldLocked relies on.
        const double now = uptime();
        // Runs before the limits are tested, so that expired queries do not count against new
        // ones.
        expireOldLocked(now);
        if (!refusesLocked(program)) {
            if (looksStuckLocked(now)) dropConnectionLocked();
            // Recycled only when nothing waits, since answers in flight would be lost with the
            // connection.
            if (sentOnConnection >= recycleAfter && waiting == 0) dropConnectionLocked();
            // The slot is filled before anything is sent, so even an immediate reply finds it.
            id = enterLocked(query, *question, program, std::move(reply), now);
            via = usableConnectionLocked();
            ++sentOnConnection;
        }
    }
    // An empty via means the query was refused; reply has not been moved from in that case and is
    // called outside the lock.
    if (!via) return reply(serverFailure(query, question->size()));
    const uint8_t ours[2] = {uint8_t(id >> 8), uint8_t(id)};
    // Sends the new id and the rest of the query as two pieces without copying. If that does not
    // go through, the query is copied with the id written in and queued.
    if (via->sendNow({ByteSpan(ours), query.subspan(2)})) return;
    Bytes copy(query.begin(), query.end());
    copy[0] = ours[0];
    copy[1] = ours[1];
    via->send(std::move(copy), nullptr);
}

bool DNSForwarder::refusesLocked(const std::string& program) const {
    if (waiting >= totalLimit) return true;
    const auto asked = perProgram.find(program);
    return asked != perProgram.end() && asked->second >= int64_t(programLimit);
}

uint16_t DNSForwarder::enterLocked(ByteSpan query, ByteSpan question, const std::string& program, Reply reply,
                                   double now) {
    // One entry for each possible id, 65536 in all. Zero means unused; otherwise it is the slot's
    // index plus one. close() empties the table, so it is set up again here.
    if (slotOfID.empty()) slotOfID.assign(size_t(std::numeric_limits<uint16_t>::max()) + 1, 0);
    if (freeSlots.empty()) {
        freeSlots.push_back(uint16_t(slots.size()));
        slots.emplace_back();
    }
    const uint16_t index = freeSlots.back();
    freeSlots.pop_back();
    // Only counters at zero may go, because waiting slots point at theirs. This comes before
    // try_emplace, whose fresh zero would otherwise be erased too.
    if (perProgram.size() >= programsKept) std::erase_if(perProgram, [](const auto& each) { return each.second == 0; });
    auto counted = perProgram.try_emplace(program, 0).first;
    ++counted->second;

    Pending& slot = slots[index];
    slot.id = freshIDLocked();
    slot.original = platform::readBigEndian16(query.data());
    slot.question.assign(question.begin(), question.end());
    std::transform(slot.question.begin(), slot.question.end(), slot.question.begin(), lowered);
    slot.reply = std::move(reply);
    slot.sent = now;
    slot.program = &counted->second;
    slotOfID[slot.id] = uint16_t(index + 1);
    ++waiting;
    // Kept with its time, because an id can be used again while an old entry for it still stands
    // here.
    order.emplace_back(slot.id, now);
    touchLocked(now);
    return slot.id;
}

// The oldest query in flight is the first of `order` still pending: the
// answered ones before it are passed by for good.
bool DNSForwarder::looksStuckLocked(double now) {
    while (orderStart < order.size() && !isPendingLocked(order[orderStart].first, order[orderStart].second)) {
        ++orderStart;
    }
    if (orderStart == order.size()) return false;
    const double earliest = order[orderStart].second;
    // Stuck means the oldest waiting query is overdue and nothing was answered since it was sent.
    // For one sent at 100, a last reply at 99 lets it count as stuck, while one at 101 does not.
    return now - earliest > stuckAfter && lastReply < earliest;
}

// The pointer holds only under the lock and until slots grows or is cleared.
DNSForwarder::Pending* DNSForwarder::pendingLocked(uint16_t id) {
    if (slotOfID.empty() || slotOfID[id] == 0) return nullptr;
    return &slots[slotOfID[id] - 1];
}

bool DNSForwarder::isPendingLocked(uint16_t id, double sent) {
    const Pending* found = pendingLocked(id);
    // The time tells this query from a later one that was given the same id.
    return found && found->sent == sent;
}

uint16_t DNSForwarder::freshIDLocked() {
    for (;;) {
        if (randomIDs.empty()) {
            randomIDs.resize(randomIDsAtOnce);
            platform::fillRandom({reinterpret_cast<uint8_t*>(randomIDs.data()), randomIDs.size() * sizeof(uint16_t)});
        }
        const uint16_t id = randomIDs.back();
        randomIDs.pop_back();
        // Zero is left out, as removeLocked writes it into freed slots. The loop needs a free id
        // to end, so the queries in flight must stay below 65535.
        if (id != 0 && slotOfID[id] == 0) return id;
    }
}

void DNSForwarder::expireOldLocked(double now) {
    while (orderStart < order.size()) {
        const auto [id, sent] = order[orderStart];
        // Entries are in order of sending, so the first one young enough ends the scan.
        if (now - sent < expiry) break;
        // Entries answered earlier are just stepped over; an expired query's reply is released
        // without being called.
        if (isPendingLocked(id, sent)) removeLocked(*pendingLocked(id));
        ++orderStart;
    }
    // Removes the passed entries only once they are more than half, so the cost of moving the rest
    // stays small: with 600 of 1000 passed, 400 move.
    if (orderStart > compactAfter && order.size() < 2 * orderStart) {
        order.erase(order.begin(), order.begin() + long(orderStart));
        orderStart = 0;
    }
    touchLocked(now);
}

// The slot must be pending, as its program pointer is followed. Anyone who wants the reply must
// move it out first.
void DNSForwarder::removeLocked(Pending& slot) {
    slotOfID[slot.id] = 0;
    slot.id = 0;
    slot.reply = nullptr;
    --*slot.program;
    slot.program = nullptr;
    freeSlots.push_back(uint16_t(&slot - slots.data()));
    --waiting;
}

void DNSForwarder::touchLocked(double now) {
    // Also called on replies and expiry, so the time advances whenever the forwarder is active
    // with queries still waiting.
    if (waiting > 0) lastSent = now;
}

DNSForwarder::Counts DNSForwarder::counts() const {
    std::lock_guard guard(lock);
    return {int64_t(waiting), lastSent};
}

void DNSForwarder::close() {
    // Declared outside the locked block so that the replies are destroyed after the lock is
    // released.
    std::vector<Reply> dropped;
    {
        std::lock_guard guard(lock);
        dropConnectionLocked();
        for (auto& slot : slots) dropped.push_back(std::move(slot.reply));
        slots.clear();
        freeSlots.clear();
        slotOfID.clear();
        waiting = 0;
        order.clear();
        orderStart = 0;
        perProgram.clear();
    }
    // The replies hold their askers' flows: they go outside the lock.
}

// Waiting queries keep their slots: a late reply can still be matched, and otherwise they expire.
void DNSForwarder::dropConnectionLocked() {
    if (connection) connection->cancel();
    connection.reset();
}

void DNSForwarder::forgetIfCurrent(const NWConnection& dropped) {
    std::lock_guard guard(lock);
    // A late event of an older connection must not drop the one that replaced it.
    if (connection && *connection == dropped) dropConnectionLocked();
}

NWConnection DNSForwarder::usableConnectionLocked() {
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
    // The handlers capture the forwarder weakly, so a connection cannot keep it alive or call into
    // it after its end.
    fresh.setStateUpdateHandler([weak, fresh](NWConnection::State state) mutable {
        if (state != NWConnection::State::failed) return;
        fresh.cancel();
        if (auto self = weak.lock()) self->forgetIfCurrent(fresh);
    });
    // A lost or better path only drops the connection; the next query opens a new one on the path
    // then in use.
    auto dropWhen = [weak, fresh](bool condition) {
        if (!condition) return;
        if (auto self = weak.lock()) self->forgetIfCurrent(fresh);
    };
    fresh.setViabilityUpdateHandler([dropWhen](bool viable) { dropWhen(!viable); });
    fresh.setBetterPathUpdateHandler([dropWhen](bool available) { dropWhen(available); });
    fresh.receiveEach([weak, on = fresh](ByteSpan datagram, std::optional<int> error) {
        if (auto self = weak.lock()) self->received(on, datagram, error);
    });
    // Stored before the start, so that a handler's comparison in forgetIfCurrent finds it.
    connection = fresh;
    sentOnConnection = 0;
    fresh.start(serial);
    return fresh;
}

// On the connection's thread. A reply is matched whichever connection of
// the forwarder it came on.
void DNSForwarder::received(const NWConnection& on, ByteSpan datagram, std::optional<int> error) {
    if (error) {
        std::lock_guard guard(lock);
        if (connection && *connection == on) dropConnectionLocked();
        return;
    }
    // Read before the lock, which the sending thread waits for meanwhile.
    const auto question = questionOf(datagram);
    // A passed check also guarantees the 12 header bytes whose id is read and rewritten below.
    if (!question) return;
    Reply reply;
    uint16_t original = 0;
    {
        std::lock_guard guard(lock);
        Pending* found = pendingLocked(platform::readBigEndian16(datagram.data()));
        // On a mismatch the query keeps waiting, so a stray or forged datagram does not use up its
        // slot.
        if (!found || !sameQuestion(found->question, *question)) return;
        // Moved out before removeLocked, which clears the slot's reply.
        reply = std::move(found->reply);
        original = found->original;
        removeLocked(*found);
        lastReply = uptime();
        touchLocked(lastReply);
    }
    Bytes message(datagram.begin(), datagram.end());
    message[0] = uint8_t(original >> 8);
    message[1] = uint8_t(original);
    // Called with the lock released, so the asker may send again from within it.
    reply(std::move(message));
}

}  // namespace fenwarden
