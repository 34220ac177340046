/*
 * Holds network packets back while a filter provider decides about their flow, and turns its
 * answers into one verdict per packet. `packet` finds or opens the flow of an address tuple;
 * `answer` and `resume` bring the provider's decisions, after which data is put in order per
 * direction, shown in questions and released as far as allowed. Nothing is sent from here: the
 * methods return `Actions`, and the caller has to carry out the verdicts, questions, log lines and
 * reports in them. Packets only wait until `ready` is called, `tick` must be called repeatedly for
 * time-outs to work, and no lock is taken, so calls must not overlap.
 */
#include "Platform/ContentFilter/Netfilter/FlowEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>

#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/ContentFilter/StreamWindow.h"
#include "Platform/ContentFilter/VerdictAction.h"
#include "Platform/Network/AddressText.h"
#include "Platform/Time/Clock.h"

namespace platform {

namespace {

// `tick` compares these with the time since a flow's last packet, and only for flows it still
// watches; 432000 seconds are five days. Allowed and dropped flows age by `settledTimeout`
// instead.
constexpr double tcpTimeout = 432000;        // an established connection
constexpr double tcpClosedTimeout = 120;     // after FIN or RST
constexpr double otherTimeout = 180;         // UDP and other datagram flows

int socketType(uint8_t protocol) {
    if (protocol == IPPROTO_TCP) return SOCK_STREAM;
    if (protocol == IPPROTO_UDP) return SOCK_DGRAM;
    // Everything that is neither TCP nor UDP, ICMP for example, is shown to the provider as a raw
    // socket.
    return SOCK_RAW;
}

// The stream offset of a TCP sequence number, taken as the one nearest to
// what was seen so far: sequence numbers wrap at 2^32.
uint64_t unwrap(uint32_t relative, uint64_t near) {
    // The signed 32-bit difference picks the nearer way round the wrap. With `near` at 4294967301
    // (2^32 + 5) and `relative` 3, delta is -2 and the offset 4294967299, not 3.
    auto delta = static_cast<int32_t>(relative - static_cast<uint32_t>(near));
    // A number from before the base would give a negative offset: `near` 100 and `relative`
    // 0xFFFFFFFF make delta -101, which is clamped to 0.
    if (delta < 0 && static_cast<uint64_t>(-static_cast<int64_t>(delta)) > near) return 0;
    return near + delta;
}

}  // namespace

struct HeldPacket {
    uint32_t id = 0;
    uint32_t mark = 0;
    // Stream offset just past the packet's payload; the packet may go once the pass limit reaches
    // it.
    uint64_t end = 0;
};

// One direction of a flow under the filter: the bytes assembled in order from
// the pass limit, those that came ahead of a gap, and the packets held.
struct FlowEngine::Side {
    // False until a verdict asks to see this direction; `passes` is then true whatever the window
    // says.
    bool filtered = false;
    StreamWindow window;
    bool based = false;
    // The sequence number of stream offset 0: the SYN's plus one, since a SYN takes a number
    // itself, or that of the first packet seen when no SYN was. Valid only when `based` is set.
    uint32_t base = 0;
    uint64_t highest = 0;     // the end of the furthest bytes seen
    uint64_t contiguous = 0;  // every byte below arrived
    uint64_t bufferStart = 0;
    Bytes buffer;             // [bufferStart, contiguous)
    // Keyed by start offset. Entries may overlap one another; `insert` sorts that out when the gap
    // before them closes.
    std::map<uint64_t, Bytes> ahead;
    std::vector<HeldPacket> held;
    // Needed because packets can be let go while their bytes are still above the pass limit, as
    // after a stall; without it their retransmits would be held again.
    uint64_t goneOn = 0;      // retransmits ending here or before go at once
    bool ended = false;
    // Set when a verdict passed no bytes, cleared when new bytes arrive in order or some are
    // passed; `tick` measures the stall from it.
    std::optional<double> stallSince;

    bool passes() const { return !filtered || window.stage() == StreamWindow::Stage::passing; }

    uint64_t heldBytes() const {
        uint64_t total = buffer.size();
        for (const auto& [start, bytes] : ahead) total += bytes.size();
        return total;
    }

    // Adds a segment at its stream offset; repeated and overlapping bytes are kept once in
    // `buffer`. It leaves `heldInAll` alone, so a caller that counts the bytes must compare
    // `heldBytes` before and after.
    void insert(uint64_t start, ByteSpan bytes) {
        uint64_t end = start + bytes.size();
        if (end <= contiguous) return;
        if (start > contiguous) {
            auto& slot = ahead[start];
            // Two segments can start at the same offset with different lengths; the longer one
            // holds all the bytes of the other.
            if (slot.size() < bytes.size()) slot.assign(bytes.begin(), bytes.end());
            return;
        }
        // Here start <= contiguous < end, so only the new tail is appended. With `contiguous` at
        // 100, a segment 80 to 130 skips 20 bytes and adds 30.
        buffer.insert(buffer.end(), bytes.begin() + (contiguous - start), bytes.end());
        contiguous = end;
        // The new bytes may have closed a gap, and each entry taken in may reach the next. An
        // entry that ends at or below `contiguous` brings nothing new and just goes away.
        while (!ahead.empty() && ahead.begin()->first <= contiguous) {
            auto node = ahead.extract(ahead.begin());
            uint64_t aheadEnd = node.key() + node.mapped().size();
            if (aheadEnd > contiguous) {
                buffer.insert(buffer.end(), node.mapped().end() - (aheadEnd - contiguous), node.mapped().end());
                contiguous = aheadEnd;
            }
        }
        trim();
    }

    // Bytes below the pass limit are never shown again.
    void trim() {
        // The pass limit can lie beyond what has arrived, so the cut stops at `contiguous`. With
        // the limit at 500, `contiguous` 300 and `bufferStart` 100, 200 bytes go and `bufferStart`
        // becomes 300.
        uint64_t cut = std::min(window.passLimit(), contiguous);
        if (cut <= bufferStart) return;
        buffer.erase(buffer.begin(), buffer.begin() + std::min<uint64_t>(cut - bufferStart, buffer.size()));
        bufferStart = cut;
    }

    // Forgets the held packets without giving verdicts, so the caller must have released them or
    // copied their ids, and must have taken `heldBytes` off `heldInAll` first. `contiguous` stays,
    // so offsets remain valid for later packets.
    void clear() {
        buffer.clear();
        ahead.clear();
        held.clear();
        bufferStart = contiguous;
    }
};

struct FlowEngine::Flow {
    // `paused` means only a pause of the new-flow question. A pause of a data question leaves the
    // flow in `filtering` with the side's window paused. `allowed` and `dropped` are final.
    enum class State { asking, paused, filtering, allowed, dropped };

    Key key;
    std::shared_ptr<NEFilterSocketFlow> socketFlow;
    State state = State::asking;
    // Our part of the connection mark, put on outbound packets by `acceptPacket`; 0 until a
    // verdict is applied.
    uint32_t bits = 0;
    Side outbound;
    Side inbound;
    std::vector<Packet> early;  // held before the new-flow verdict
    // At most one question is open per flow. An answer counts only when its number equals this
    // one, so resetting it makes a late answer void.
    std::optional<uint64_t> question;
    Question::Kind asked = Question::Kind::newFlow;
    // Stream offset the open data question starts at; the pass and peek counts of its verdict are
    // reckoned from here.
    uint64_t askedOffset = 0;
    double askedAt = 0;
    std::optional<double> pausedAt;
    // A resume that came while a question was still open, kept until the answer shows whether it
    // was a pause.
    std::optional<NEFilterResumeVerdict> earlyResume;
    double lastSeen = 0;
    bool finished = false;
    bool reporting = false;  // a verdict asked for reports: its end is followed

    Side& side(bool isOutbound) { return isOutbound ? outbound : inbound; }
};

void FlowEngine::Actions::add(Actions other) {
    for (auto& verdict : other.verdicts) verdicts.push_back(verdict);
    for (auto& question : other.questions) questions.push_back(std::move(question));
    for (auto& line : other.logLines) logLines.push_back(std::move(line));
    for (auto& report : other.reports) reports.push_back(std::move(report));
    shrank = shrank || other.shrank;
}

size_t FlowEngine::KeyHash::operator()(const Key& key) const {
    size_t hash = std::hash<uint64_t>()((uint64_t(key.family) << 40) ^ (uint64_t(key.protocol) << 32) ^
                                        (uint64_t(key.localPort) << 16) ^ key.remotePort);
    // The whole stored address is mixed in, so any bytes kept after the four of an IPv4 address
    // count too and must be the same for all packets of a flow.
    for (const auto* address : {&key.local, &key.remote}) {
        for (uint8_t byte : *address) hash = hash * 131 + byte;
    }
    return hash;
}

// Defaulted here rather than in the header because destroying the flow map needs the complete
// `Flow` type.
FlowEngine::FlowEngine() = default;
FlowEngine::~FlowEngine() = default;

void FlowEngine::setFailsClosed(bool failsClosed) {
    // Read when a time-out is settled or the waiting list is full, so a change also reaches flows
    // that are still undecided, but not those already decided.
    failingClosed = failsClosed;
}

FlowEngine::Actions FlowEngine::ready() {
    Actions actions;
    if (started) return actions;
    // Must be set before the replay, or `packet` would put each packet back in the waiting list.
    // The replay keeps the order of arrival, and a second call returns nothing.
    started = true;
    auto pending = std::move(waiting);
    waiting.clear();
    for (auto& early : pending) actions.add(packet(std::move(early)));
    return actions;
}

// --- Packets.

FlowEngine::Flow* FlowEngine::flowOf(const Packet& packet, Key& key) {
    // The key is seen from the local end, so both directions meet in one flow: ports 50000 to 443
    // outbound and 443 to 50000 inbound both give local 50000, remote 443. It is filled in even
    // when no flow is found, as `newFlow` needs it.
    key.family = packet.family;
    key.protocol = packet.protocol;
    key.local = packet.outbound ? packet.source : packet.destination;
    key.remote = packet.outbound ? packet.destination : packet.source;
    key.localPort = packet.outbound ? packet.sourcePort : packet.destinationPort;
    key.remotePort = packet.outbound ? packet.destinationPort : packet.sourcePort;
    auto found = flows.find(key);
    return found == flows.end() ? nullptr : found->second.get();
}

FlowEngine::Actions FlowEngine::packet(Packet packet) {
    Actions actions;
    if (!started) {
        if (waiting.size() < heldDatagramsLimit * 64) {
            waiting.push_back(std::move(packet));
        } else {
            // Left by an earlier run, rules may queue more than can wait.
            auto kind = failingClosed ? PacketVerdict::Kind::drop : PacketVerdict::Kind::accept;
            actions.verdicts.push_back({packet.id, kind, 0, packet.outbound});
        }
        return actions;
    }
    Key key;
    Flow* flow = flowOf(packet, key);
    bool tcp = packet.protocol == IPPROTO_TCP;
    bool opening = tcp && packet.outbound && packet.syn && !packet.ack;
    // A new connection on the tuple of one that ended is a flow of its own.
    if (flow && opening && flow->finished && flow->outbound.based && packet.sequence + 1 != flow->outbound.base) {
        // The base tells a new SYN from a re-sent one. If the old SYN had sequence 1000 the base
        // is 1001: another SYN with 1000 stays with the old flow, one with 5000 gets here and
        // opens a new flow below.
        forget(key);
        flow = nullptr;
    }
    if (!flow) {
        // Nothing of ours: a flow opened before the filter or one forgotten.
        if (!packet.outbound) {
            actions.verdicts.push_back({packet.id, PacketVerdict::Kind::accept, 0, false});
            return actions;
        }
        newFlow(key, std::move(packet), actions);
        return actions;
    }
    flow->lastSeen = uptime();
    // A FIN or RST in either direction is enough, and it is not taken back: the flow then ages
    // sooner and its tuple can be reused.
    if (packet.fin || packet.rst) flow->finished = true;
    switch (flow->state) {
        case Flow::State::asking:
        case Flow::State::paused: onUndecided(*flow, std::move(packet), actions); break;
        case Flow::State::filtering: onData(*flow, std::move(packet), actions); break;
        case Flow::State::allowed: acceptPacket(*flow, packet.id, packet.mark, packet.outbound, actions); break;
        case Flow::State::dropped:
            // Outbound packets go back with the drop mark so the rules can refuse the connection;
            // inbound ones need no such answer and are dropped here.
            if (packet.outbound) {
                acceptPacket(*flow, packet.id, packet.mark, true, actions);
            } else {
                actions.verdicts.push_back({packet.id, PacketVerdict::Kind::drop, 0, false});
            }
            break;
    }
    return actions;
}

// The first packet waits in `early`, and the flow is entered in three places: `flows` by key,
// `watched` for the time-outs and `byIdentifier` so that `resume` can find it. `forget` has to
// undo all of them.
void FlowEngine::newFlow(const Key& key, Packet packet, Actions& actions) {
    auto flow = std::make_unique<Flow>();
    flow->key = key;
    flow->socketFlow = std::make_shared<NEFilterSocketFlow>(NEFilterSocketFlow::Facts{
        .socketFamily = key.family,
        .socketType = socketType(key.protocol),
        .socketProtocol = key.protocol,
        .localEndpoint = NWHostEndpoint{addressText(key.family, key.local.data()), std::to_string(key.localPort)},
        .remoteEndpoint = NWHostEndpoint{addressText(key.family, key.remote.data()), std::to_string(key.remotePort)},
        .direction = NETrafficDirection::outbound});
    flow->lastSeen = uptime();
    flow->finished = packet.fin || packet.rst;
    flow->early.push_back(std::move(packet));
    auto& entry = *flows.emplace(key, std::move(flow)).first->second;
    watched.insert(key);
    peakFlows = std::max(peakFlows, flows.size());
    byIdentifier[entry.socketFlow->identifier()] = key;
    auto question = ask(entry, Question::Kind::newFlow);
    // The question carries addresses at their true length, 4 bytes for IPv4 and 16 otherwise.
    const size_t length = key.family == AF_INET ? 4 : 16;
    question.ends = {key.family, key.protocol, Bytes(key.local.begin(), key.local.begin() + length),
                     Bytes(key.remote.begin(), key.remote.begin() + length), key.localPort, key.remotePort};
    question.uid = entry.early.front().uid;
    actions.questions.push_back(std::move(question));
}

// Before the verdict nothing goes on: a re-sent SYN is dropped (the first one
// waits), datagrams wait up to a limit.
void FlowEngine::onUndecided(Flow& flow, Packet packet, Actions& actions) {
    // This covers paused flows too. The limit counts packets of any protocol and both directions,
    // not bytes.
    bool resentOpening = packet.protocol == IPPROTO_TCP && packet.syn && !packet.ack;
    if (resentOpening || flow.early.size() >= heldDatagramsLimit) {
        actions.verdicts.push_back({packet.id, PacketVerdict::Kind::drop, 0, packet.outbound});
        return;
    }
    flow.early.push_back(std::move(packet));
}

// Takes live packets and also the early ones replayed after the new-flow verdict. Each is given
// its place in the stream, then accepted, dropped, or held until a data verdict passes it.
void FlowEngine::onData(Flow& flow, Packet packet, Actions& actions) {
    auto& side = flow.side(packet.outbound);
    bool tcp = packet.protocol == IPPROTO_TCP;
    // Done before the check for a passing side, because `packet` compares `outbound.base` even
    // when the outbound direction is not filtered.
    if (tcp && packet.syn) {
        side.based = true;
        side.base = packet.sequence + 1;
    }
    if (side.passes()) {
        acceptPacket(flow, packet.id, packet.mark, packet.outbound, actions);
        return;
    }
    uint64_t start;
    if (tcp) {
        if (!side.based) {
            side.based = true;
            side.base = packet.sequence;
        }
        start = unwrap(packet.sequence - side.base, side.highest);
        // The SYN's own number is one below the base, while any data it carries starts at offset
        // 0.
        if (packet.syn) start = 0;
    } else {
        // Datagrams have no sequence numbers, so each is placed after the furthest bytes seen and
        // is not taken for a retransmit.
        start = side.highest;
    }
    uint64_t end = start + packet.payload.size();
    side.highest = std::max(side.highest, end);
    // Noted for outbound only, since only that direction has a question about its completion.
    if (tcp && packet.fin && packet.outbound) side.ended = true;

    // Bare acknowledgements, retransmits of what already went on and bytes the provider has passed
    // need no question. They are inserted all the same, so that `contiguous` moves on and later
    // bytes are not stuck behind a gap.
    if (packet.payload.empty() || end <= side.goneOn || end <= side.window.passLimit()) {
        side.insert(start, packet.payload);
        acceptPacket(flow, packet.id, packet.mark, packet.outbound, actions);
        askNext(flow, actions);
        return;
    }
    if (packet.cut) {
        // Its bytes cannot be shown whole; the sender sends them again.
        actions.verdicts.push_back({packet.id, PacketVerdict::Kind::drop, 0, packet.outbound});
        return;
    }
    // Counts only bytes not yet in order: with `contiguous` at 1000, a segment 900 to 1400 grows
    // by 400, one from 1200 to 1400 by 200.
    uint64_t grows = end > side.contiguous ? end - std::max(start, side.contiguous) : 0;
    // The side's limit moves with the peek size, so that a large peek can still fill up and be
    // asked about; the second limit bounds all flows together.
    if (side.heldBytes() + grows > side.window.peekSize() + heldBytesBeyondPeek ||
        heldInAll + grows > heldBytesInAll) {
        // The sender sends it again once there is room.
        actions.verdicts.push_back({packet.id, PacketVerdict::Kind::drop, 0, packet.outbound});
        return;
    }
    uint64_t before = side.heldBytes();
    uint64_t contiguousBefore = side.contiguous;
    side.insert(start, packet.payload);
    // The real difference is used, not `grows`, because `insert` may merge overlaps or trim.
    // Adding before subtracting keeps the unsigned sum from dipping below zero on the way.
    heldInAll = heldInAll + side.heldBytes() - before;
    if (side.contiguous > contiguousBefore) side.stallSince.reset();
    side.held.push_back({packet.id, packet.mark, end});
    askNext(flow, actions);
}

void FlowEngine::acceptPacket(Flow& flow, uint32_t id, uint32_t mark, bool outbound, Actions& actions) {
    // Outbound packets carry the flow's bits back so the rules keep them in
    // the connection mark, also when something else rewrote it.
    uint32_t bits = flow.bits | (flow.reporting ? NetfilterRules::reportMark : 0);
    // Inbound packets, and outbound ones of a flow without bits, are simply accepted. For the
    // others only our part of the mark is replaced; bits outside `markMask` belong to someone else
    // and are kept.
    if (outbound && bits != 0) {
        actions.verdicts.push_back({id, PacketVerdict::Kind::repeat, (mark & ~NetfilterRules::markMask) | bits, true});
        return;
    }
    actions.verdicts.push_back({id, PacketVerdict::Kind::accept, 0, outbound});
}

void FlowEngine::releaseHeld(Flow& flow, Side& side, Actions& actions) {
    // Direction is told by address, so `side` must be a reference into this very flow.
    bool outbound = &side == &flow.outbound;
    uint64_t limit = side.window.passLimit();
    std::erase_if(side.held, [&](const HeldPacket& held) {
        // A packet goes only as a whole: with the limit at 1000, one ending at 800 leaves and one
        // ending at 1200 stays, though part of it is already passed.
        if (held.end > limit) return false;
        side.goneOn = std::max(side.goneOn, held.end);
        acceptPacket(flow, held.id, held.mark, outbound, actions);
        return true;
    });
    uint64_t before = side.heldBytes();
    side.trim();
    heldInAll -= before - side.heldBytes();
}

// Gives every held packet its way but keeps the assembled bytes, so that after a stall they can
// still be shown. A caller that is done with the bytes must call `clear` itself.
void FlowEngine::releaseAll(Flow& flow, Side& side, Actions& actions) {
    bool outbound = &side == &flow.outbound;
    for (const auto& held : side.held) {
        side.goneOn = std::max(side.goneOn, held.end);
        acceptPacket(flow, held.id, held.mark, outbound, actions);
    }
    side.held.clear();
}

// --- Questions and answers.

FlowEngine::Question FlowEngine::ask(Flow& flow, Question::Kind kind) {
    // Overwrites `flow.question`, so the flow must have none open. Numbers only go up, which keeps
    // an old answer from matching a newer question.
    uint64_t number = nextQuestion++;
    flow.question = number;
    flow.asked = kind;
    flow.askedAt = uptime();
    // The map keeps the key, not a pointer, because the flow may be forgotten before the answer
    // comes.
    questions[number] = flow.key;
    Question question;
    question.number = number;
    question.flow = flow.socketFlow;
    question.kind = kind;
    return question;
}

// Does nothing while a question is open or the flow is not filtering, so it can be called after
// any change. Outbound data is asked about before inbound, and one call adds at most one question.
void FlowEngine::askNext(Flow& flow, Actions& actions) {
    if (flow.question || flow.state != Flow::State::filtering) return;
    for (bool outbound : {true, false}) {
        auto& side = flow.side(outbound);
        if (!side.filtered) continue;
        if (auto shown = side.window.nextShow(side.contiguous)) {
            auto question = ask(flow, outbound ? Question::Kind::outboundData : Question::Kind::inboundData);
            question.offset = shown->start;
            // Stream offsets become buffer positions by taking off `bufferStart`: 500 to 900 with
            // `bufferStart` 500 is 0 to 400. The bytes are copied, so later trimming does not
            // touch the question.
            question.bytes.assign(side.buffer.begin() + (shown->start - side.bufferStart),
                                  side.buffer.begin() + (shown->end - side.bufferStart));
            flow.askedOffset = shown->start;
            actions.questions.push_back(std::move(question));
            return;
        }
    }
    // A FIN may overtake data still missing, so completion waits until `contiguous` has caught up
    // with the furthest bytes seen.
    if (flow.outbound.filtered && flow.outbound.ended && flow.outbound.contiguous >= flow.outbound.highest &&
        flow.outbound.window.takeCompleteQuestion()) {
        auto question = ask(flow, Question::Kind::outboundComplete);
        question.offset = flow.outbound.window.passLimit();
        flow.askedOffset = question.offset;
        actions.questions.push_back(std::move(question));
    }
}

// Uses the question up, so a second answer to it finds nothing. `allowFlow` and `dropFlow` clear
// only the flow's side, and the tuple may belong to a newer flow by now; both cases are caught by
// comparing the numbers.
FlowEngine::Flow* FlowEngine::flowOfQuestion(uint64_t question) {
    auto found = questions.find(question);
    if (found == questions.end()) return nullptr;
    auto key = found->second;
    questions.erase(found);
    auto flow = flows.find(key);
    if (flow == flows.end() || flow->second->question != question) return nullptr;
    flow->second->question.reset();
    return flow->second.get();
}

FlowEngine::Actions FlowEngine::answer(uint64_t question, const NEFilterNewFlowVerdict& verdict) {
    Actions actions;
    Flow* flow = flowOfQuestion(question);
    if (!flow || flow->state != Flow::State::asking) return actions;
    // A resume of a flow the provider then did not pause has nothing to settle.
    if (verdict.kind() != NEFilterNewFlowVerdict::Kind::pause) flow->earlyResume.reset();
    applyNewFlowVerdict(*flow, verdict, actions);
    return actions;
}

FlowEngine::Actions FlowEngine::answer(uint64_t question, const NEFilterDataVerdict& verdict) {
    Actions actions;
    Flow* flow = flowOfQuestion(question);
    if (!flow || flow->state != Flow::State::filtering) return actions;
    if (verdict.kind() != NEFilterDataVerdict::Kind::pause) flow->earlyResume.reset();
    // The completion question is about outbound data as well, so everything but `inboundData`
    // counts as outbound.
    bool outbound = flow->asked != Question::Kind::inboundData;
    applyDataVerdict(*flow, outbound, flow->askedOffset, verdict, actions);
    return actions;
}

FlowEngine::Actions FlowEngine::resume(const std::shared_ptr<NEFilterFlow>& resumed,
                                       const NEFilterResumeVerdict& verdict) {
    Actions actions;
    auto found = resumed ? byIdentifier.find(resumed->identifier()) : byIdentifier.end();
    if (found == byIdentifier.end()) return actions;
    // `at` would throw on a missing key: entries of `byIdentifier` and `flows` must be removed
    // together, as `forget` and `stop` do.
    auto& flow = *flows.at(found->second);
    // The provider may resume from another thread before its pause answer
    // got here: the resume waits for it.
    if (flow.question) {
        flow.earlyResume = verdict;
        return actions;
    }
    resumePaused(flow, verdict, actions);
    return actions;
}

// The verdict must fit the pause: a new-flow verdict for a paused flow, a data verdict for a
// paused side. Anything else, another pause included, is ignored and the flow stays as it is.
void FlowEngine::resumePaused(Flow& flow, const NEFilterResumeVerdict& verdict, Actions& actions) {
    if (const auto* newFlow = std::get_if<NEFilterNewFlowVerdict>(&verdict)) {
        if (flow.state != Flow::State::paused || newFlow->kind() == NEFilterNewFlowVerdict::Kind::pause) return;
        applyNewFlowVerdict(flow, *newFlow, actions);
        return;
    }
    const auto& data = std::get<NEFilterDataVerdict>(verdict);
    if (flow.state != Flow::State::filtering || data.kind() == NEFilterDataVerdict::Kind::pause) return;
    for (bool outbound : {true, false}) {
        auto& side = flow.side(outbound);
        if (side.window.stage() != StreamWindow::Stage::paused) continue;
        // The window leaves its pause first; the verdict is then applied at the offset where it
        // paused, as if it were the answer to that question. One call resumes at most one side,
        // outbound first.
        side.window.resumeFiltering();
        flow.pausedAt.reset();
        applyDataVerdict(flow, outbound, side.window.pausedOffset(), data, actions);
        return;
    }
}

void FlowEngine::resumeEarly(Flow& flow, Actions& actions) {
    if (!flow.earlyResume) return;
    auto verdict = std::move(*flow.earlyResume);
    // Taken out before use, so one resume is applied at most once.
    flow.earlyResume.reset();
    resumePaused(flow, verdict, actions);
}

void FlowEngine::applyNewFlowVerdict(Flow& flow, const NEFilterNewFlowVerdict& verdict, Actions& actions) {
    // Must come before the flow is settled: the first packets released should already carry the
    // report bit. A pause decides nothing and makes no report.
    if (verdict.kind() != NEFilterNewFlowVerdict::Kind::pause) {
        noteReporting(flow, verdict, actionOf(verdict), NEFilterReportEvent::newFlow, actions);
    }
    switch (verdict.kind()) {
        case NEFilterNewFlowVerdict::Kind::allow: allowFlow(flow, actions); return;
        case NEFilterNewFlowVerdict::Kind::drop: dropFlow(flow, actions); return;
        case NEFilterNewFlowVerdict::Kind::pause:
            // State and time are set first, because `resumeEarly` is ignored unless the flow is
            // already paused.
            flow.state = Flow::State::paused;
            flow.pausedAt = uptime();
            resumeEarly(flow, actions);
            return;
        case NEFilterNewFlowVerdict::Kind::filterData: break;
    }
    flow.pausedAt.reset();
    if (!verdict.filterOutbound() && !verdict.filterInbound()) {
        allowFlow(flow, actions);
        return;
    }
    // State, bits and both windows must be in place before the early packets are replayed through
    // `onData`, which relies on them.
    flow.state = Flow::State::filtering;
    flow.bits = NetfilterRules::inspectMark;
    flow.outbound.filtered = verdict.filterOutbound();
    flow.inbound.filtered = verdict.filterInbound();
    for (auto [side, peek] : {std::pair{&flow.outbound, verdict.peekOutboundBytes()},
                              std::pair{&flow.inbound, verdict.peekInboundBytes()}}) {
        if (side->filtered) {
            side->window.filter(peek);
        } else {
            side->window.pass();
        }
    }
    auto early = std::move(flow.early);
    // Emptied so that `tick` no longer sees packets waiting here and a later `allowFlow` or
    // `dropFlow` does not give them a second verdict.
    flow.early.clear();
    for (auto& packet : early) onData(flow, std::move(packet), actions);
    askNext(flow, actions);
}

void FlowEngine::applyDataVerdict(Flow& flow, bool outbound, uint64_t offset, const NEFilterDataVerdict& verdict,
                                  Actions& actions) {
    auto& side = flow.side(outbound);
    if (verdict.kind() != NEFilterDataVerdict::Kind::pause) {
        noteReporting(flow, verdict, actionOf(verdict), NEFilterReportEvent::dataDecision, actions);
    }
    switch (verdict.kind()) {
        case NEFilterDataVerdict::Kind::allow:
            side.window.pass();
            // The other side may be unfiltered or allowed earlier; once neither needs a look, the
            // whole flow is settled.
            if (flow.side(!outbound).passes()) {
                allowFlow(flow, actions);
                return;
            }
            // The order matters: verdicts for the held packets, then their bytes off the total,
            // then `clear`, which wipes both.
            releaseAll(flow, side, actions);
            heldInAll -= side.heldBytes();
            side.clear();
            break;
        case NEFilterDataVerdict::Kind::drop: dropFlow(flow, actions); return;
        case NEFilterDataVerdict::Kind::pause:
            side.window.pauseAt(offset);
            flow.pausedAt = uptime();
            resumeEarly(flow, actions);
            return;
        case NEFilterDataVerdict::Kind::passAndPeek:
            side.window.passAndPeek(offset, verdict.passBytes(), verdict.peekBytes());
            releaseHeld(flow, side, actions);
            // The provider wants more bytes before passing any, but a sender whose window is full
            // cannot send them. The clock started here lets `tick` break that deadlock.
            if (verdict.passBytes() == 0) {
                side.stallSince = uptime();
            } else {
                side.stallSince.reset();
            }
            break;
    }
    askNext(flow, actions);
}

void FlowEngine::allowFlow(Flow& flow, Actions& actions) {
    // The allow bits must be set before packets are released, as `acceptPacket` stamps them on
    // outbound ones. Clearing the question makes an answer still on its way void.
    flow.state = Flow::State::allowed;
    noteSettled(flow);
    flow.bits = NetfilterRules::allowMark;
    flow.pausedAt.reset();
    flow.question.reset();
    for (const auto& packet : flow.early) acceptPacket(flow, packet.id, packet.mark, packet.outbound, actions);
    flow.early.clear();
    for (auto* side : {&flow.outbound, &flow.inbound}) {
        releaseAll(flow, *side, actions);
        heldInAll -= side->heldBytes();
        side->clear();
    }
}

// One outbound packet goes back with the drop bits, so the rules refuse the
// connection at once (a reset or an unreachable); the rest are dropped.
void FlowEngine::dropFlow(Flow& flow, Actions& actions) {
    flow.state = Flow::State::dropped;
    noteSettled(flow);
    flow.bits = NetfilterRules::dropMark;
    flow.pausedAt.reset();
    flow.question.reset();
    // Ids and marks are copied out first because `clear` below forgets the held packets.
    std::vector<std::pair<uint32_t, uint32_t>> outbound;  // id, mark
    std::vector<PacketVerdict> others;
    for (const auto& packet : flow.early) {
        if (packet.outbound) {
            outbound.emplace_back(packet.id, packet.mark);
        } else {
            others.push_back({packet.id, PacketVerdict::Kind::drop, 0, false});
        }
    }
    for (const auto& held : flow.outbound.held) outbound.emplace_back(held.id, held.mark);
    for (const auto& held : flow.inbound.held) others.push_back({held.id, PacketVerdict::Kind::drop, 0, false});
    flow.early.clear();
    for (auto* side : {&flow.outbound, &flow.inbound}) {
        heldInAll -= side->heldBytes();
        side->clear();
    }
    for (size_t index = 0; index < outbound.size(); ++index) {
        // With no outbound packet at hand, the next one to arrive takes this part in `packet`.
        if (index == 0) {
            acceptPacket(flow, outbound[index].first, outbound[index].second, true, actions);
        } else {
            others.push_back({outbound[index].first, PacketVerdict::Kind::drop, 0, true});
        }
    }
    for (const auto& verdict : others) actions.verdicts.push_back(verdict);
    // The system closes a dropped flow.
    if (flow.reporting) {
        // A drop verdict that asked for reports thus yields two: the decision itself and, right
        // after it, the closing.
        actions.reports.push_back(
            {flow.key, {flow.socketFlow, NEFilterAction::drop, NEFilterReportEvent::flowClosed}, {}});
    }
}

void FlowEngine::noteReporting(Flow& flow, const NEFilterVerdict& verdict, NEFilterAction action,
                               NEFilterReportEvent event, Actions& actions) {
    // `reporting` is not switched off again: a later verdict that does not ask adds no report, but
    // the flow's end is still followed.
    if (!verdict.shouldReport) return;
    flow.reporting = true;
    actions.reports.push_back({flow.key, {flow.socketFlow, action, event}, verdict.statisticsReportFrequency});
}

// The log line names only the remote port, not the address.
void FlowEngine::settleByPolicy(Flow& flow, const char* why, Actions& actions) {
    actions.logLines.push_back(std::string(why) + ": a flow to port " + flow.socketFlow->remoteEndpoint()->port +
                               (failingClosed ? " dropped" : " allowed"));
    if (failingClosed) {
        dropFlow(flow, actions);
    } else {
        allowFlow(flow, actions);
    }
}

// --- Time.

// Only undecided and filtered flows have time-outs to watch; decided ones
// only age, oldest first, so a tick costs what fell due rather than a walk
// over every flow.
FlowEngine::Actions FlowEngine::tick() {
    Actions actions;
    double at = uptime();
    std::vector<Key> aged;
    // A copy, because settling a flow takes it out of `watched` during the walk.
    const std::vector<Key> watching(watched.begin(), watched.end());
    for (const auto& key : watching) {
        const auto found = flows.find(key);
        if (found == flows.end()) continue;
        auto& flow = *found->second;
        if (flow.question && at - flow.askedAt >= answerTimeout) {
            // `allowFlow` and `dropFlow` reset the flow's question but leave this map entry, so it
            // is removed here.
            questions.erase(*flow.question);
            settleByPolicy(flow, "no answer in 10 s", actions);
            continue;
        }
        if (flow.pausedAt && at - *flow.pausedAt >= pauseTimeout) {
            settleByPolicy(flow, "not resumed in 130 s", actions);
            continue;
        }
        for (auto* side : {&flow.outbound, &flow.inbound}) {
            if (!side->stallSince || at - *side->stallSince < stallTimeout) continue;
            // The sender's window is full of bytes the filter wants to see
            // more of: let them go on and keep them to show again.
            side->stallSince.reset();
            // The bytes stay in the buffer and `goneOn` moves up, so retransmits pass at once
            // while the provider can still be shown more.
            releaseAll(flow, *side, actions);
        }
        // A flow with packets waiting must not age out: `forget` gives no verdicts, and those
        // packets would be left without one.
        bool busy = flow.question || flow.pausedAt || !flow.early.empty() || !flow.outbound.held.empty() ||
                    !flow.inbound.held.empty();
        double timeout = flow.key.protocol != IPPROTO_TCP ? otherTimeout
                         : flow.finished                  ? tcpClosedTimeout
                                                          : tcpTimeout;
        if (!busy && at - flow.lastSeen >= timeout) aged.push_back(key);
    }
    for (const auto& key : aged) forget(key);
    forgetSettled(at);
    // Reported once per peak, as the peak starts again from the present count: a peak of 8000, if
    // that reaches `shrinkingPeak`, is reported at 2000 flows or fewer.
    if (peakFlows >= shrinkingPeak && flows.size() <= peakFlows / 4) {
        actions.shrank = true;
        peakFlows = flows.size();
    }
    return actions;
}

void FlowEngine::forgetSettled(double at) {
    // An entry's time is when the flow settled or was last looked at, not its last packet. A flow
    // settled at 0 and seen at half the time-out is queued again with that time and goes at one
    // and a half. Requeued entries are not yet due, so the loop ends.
    while (!settledOrder.empty() && at - settledOrder.front().first >= settledTimeout) {
        const Key key = settledOrder.front().second;
        settledOrder.pop_front();
        const auto found = flows.find(key);
        if (found == flows.end()) continue;
        const auto& flow = *found->second;
        const bool settled = flow.state == Flow::State::allowed || flow.state == Flow::State::dropped;
        // The old flow may have been forgotten and its tuple taken by a new one that is still
        // undecided.
        if (!settled) continue;
        if (at - flow.lastSeen >= settledTimeout) {
            forget(key);
        } else {
            // Seen since: it waits its turn again.
            settledOrder.emplace_back(flow.lastSeen, key);
        }
    }
}

// Moves the flow from the time-out walk to the ageing queue; without the erase, `tick` would keep
// visiting it.
void FlowEngine::noteSettled(const Flow& flow) {
    watched.erase(flow.key);
    settledOrder.emplace_back(uptime(), flow.key);
}

// Accepts whatever is still waiting or held, even when failing closed, and forgets all flows. The
// returned verdicts must be carried out, since the engine no longer knows these packets
// afterwards.
FlowEngine::Actions FlowEngine::stop() {
    Actions actions;
    for (auto& packet : waiting) actions.verdicts.push_back({packet.id, PacketVerdict::Kind::accept, 0, packet.outbound});
    waiting.clear();
    for (auto& [key, entry] : flows) {
        for (const auto& packet : entry->early) {
            actions.verdicts.push_back({packet.id, PacketVerdict::Kind::accept, 0, packet.outbound});
        }
        for (bool outbound : {true, false}) {
            for (const auto& held : entry->side(outbound).held) {
                actions.verdicts.push_back({held.id, PacketVerdict::Kind::accept, 0, outbound});
            }
        }
    }
    flows.clear();
    watched.clear();
    settledOrder.clear();
    questions.clear();
    byIdentifier.clear();
    heldInAll = 0;
    return actions;
}

// Removes every trace of a flow but its entry in `settledOrder`, which `forgetSettled` skips
// later. An unknown key is ignored, and held packets get no verdict here.
void FlowEngine::forget(const Key& key) {
    auto found = flows.find(key);
    if (found == flows.end()) return;
    auto& flow = *found->second;
    if (flow.question) questions.erase(*flow.question);
    byIdentifier.erase(flow.socketFlow->identifier());
    // Must come before the erase, which destroys the buffers being counted.
    heldInAll -= flow.outbound.heldBytes() + flow.inbound.heldBytes();
    watched.erase(key);
    flows.erase(found);
}

}  // namespace platform
