#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/ContentFilter/NEFilterDataVerdict.h"
#include "Platform/ContentFilter/NEFilterNewFlowVerdict.h"
#include "Platform/ContentFilter/NEFilterReport.h"
#include "Platform/ContentFilter/NEFilterResumeVerdict.h"
#include "Platform/ContentFilter/NEFilterSocketFlow.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Processes/SocketSnapshot.h"

namespace platform {

// The packet logic of the Linux flow host, with no I/O: queued packets,
// provider answers and clock ticks go in; packet verdicts, questions for the
// provider and log lines come out. It owns every flow's packet state and is
// driven by one thread; it never blocks and never calls the provider.
//
// A flow is a tuple in its original direction (a re-sent SYN is the same
// flow). Its first packet asks the new-flow question and waits. The answer
// becomes connection-mark bits that the host's rules keep (`NetfilterRules`):
// an allowed or dropped flow is queued no more (so the engine forgets it soon:
// should something else wipe the bits later, its next packet is a new flow),
// a filtered one goes on being queued so its bytes can be shown. Bytes are counted per direction from the
// first byte after the SYN (TCP) or the first datagram (others); a packet goes
// on when it ends within the pass limit, one across the limit waits, whole.
// A flow whose verdict asked for reports carries the report bit too; its
// verdicts' reports come out, and a drop closes it.
//
// Time is read from `Clock::current()`; `tick()` settles what fell due.
class FlowEngine {
public:
    static constexpr size_t heldDatagramsLimit = 64;
    static constexpr uint64_t heldBytesBeyondPeek = 64 * 1024;
    static constexpr uint64_t heldBytesInAll = 64ull * 1024 * 1024;
    static constexpr double answerTimeout = 10;
    static constexpr double pauseTimeout = 130;
    static constexpr double stallTimeout = 1;
    // An allowed or dropped flow lives on in its connection mark; the engine
    // keeps it only for the packets queued before the mark was set.
    static constexpr double settledTimeout = 2;
    // Memory is worth giving back once the flows fell to a quarter of a
    // peak of at least this many.
    static constexpr size_t shrinkingPeak = 4096;

    using Address = std::array<uint8_t, 16>;

    // A flow's tuple as its first packet left: conntrack's original direction.
    struct Key {
        int family = 0;
        uint8_t protocol = 0;
        Address local{};
        Address remote{};
        uint16_t localPort = 0;
        uint16_t remotePort = 0;

        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };

    // A queued packet, as read from the queue.
    struct Packet {
        uint32_t id = 0;
        bool outbound = true;  // queued on the way out (else on the way in)
        int family = 0;        // AF_INET or AF_INET6
        uint8_t protocol = 0;  // IPPROTO_TCP, IPPROTO_UDP or another
        Address source{};
        Address destination{};
        uint16_t sourcePort = 0;
        uint16_t destinationPort = 0;
        uint32_t mark = 0;
        std::optional<uint32_t> uid;  // the sending socket's owner; none for the kernel's sockets
        // TCP only.
        bool syn = false;
        bool ack = false;
        bool fin = false;
        bool rst = false;
        uint32_t sequence = 0;
        Bytes payload;
        // The kernel sent fewer bytes than the packet holds; the payload is
        // filled up with zeros to its length, and is never shown.
        bool cut = false;
    };

    struct PacketVerdict {
        enum class Kind { accept, drop, repeat };
        uint32_t id = 0;
        Kind kind = Kind::accept;
        uint32_t mark = 0;     // with `repeat`: the packet's new mark
        bool outbound = true;  // of the outbound queue, else of the inbound one

        bool operator==(const PacketVerdict&) const = default;
    };

    // A callback the host makes on a worker; its answer comes back through
    // `answer`, with the question's number.
    struct Question {
        enum class Kind { newFlow, outboundData, inboundData, outboundComplete };
        uint64_t number = 0;
        std::shared_ptr<NEFilterSocketFlow> flow;
        Kind kind = Kind::newFlow;
        uint64_t offset = 0;
        Bytes bytes;
        // With `newFlow`: the first packet's ends and its socket owner's uid,
        // for the host to find the flow's process.
        SocketEnds ends;
        std::optional<uint32_t> uid;
    };

    // A traffic report made at a verdict of a flow that asked for reports
    // (new flow, data decision, or flow closed at a drop), with the
    // verdict's statistics frequency.
    struct Report {
        Key key;
        NEFilterReport report;
        NEFilterReportFrequency frequency = NEFilterReportFrequency::none;
    };

    struct Actions {
        std::vector<PacketVerdict> verdicts;
        std::vector<Question> questions;
        std::vector<std::string> logLines;
        std::vector<Report> reports;
        // A burst of flows has been forgotten: the host may give the memory
        // they took back to the system.
        bool shrank = false;

        void add(Actions other);
    };

    FlowEngine();
    ~FlowEngine();

    // While failing closed, a question left unanswered or a pause left
    // unresumed is settled by a drop; otherwise by an allow.
    void setFailsClosed(bool failsClosed);
    // Packets wait until the first rules are in force.
    Actions ready();

    Actions packet(Packet packet);
    Actions answer(uint64_t question, const NEFilterNewFlowVerdict& verdict);
    Actions answer(uint64_t question, const NEFilterDataVerdict& verdict);
    Actions resume(const std::shared_ptr<NEFilterFlow>& flow, const NEFilterResumeVerdict& verdict);
    // Settles watchdogs and stalls that fell due, and forgets aged flows.
    Actions tick();
    // A clean stop: every held packet goes on, every flow is forgotten.
    Actions stop();

    size_t flowCount() const { return flows.size(); }
    uint64_t heldBytes() const { return heldInAll; }

private:
    struct Side;
    struct Flow;

    Flow* flowOf(const Packet& packet, Key& key);
    Flow* flowOfQuestion(uint64_t question);
    void newFlow(const Key& key, Packet packet, Actions& actions);
    void onUndecided(Flow& flow, Packet packet, Actions& actions);
    void onData(Flow& flow, Packet packet, Actions& actions);
    void applyNewFlowVerdict(Flow& flow, const NEFilterNewFlowVerdict& verdict, Actions& actions);
    void applyDataVerdict(Flow& flow, bool outbound, uint64_t offset, const NEFilterDataVerdict& verdict,
                          Actions& actions);
    void resumePaused(Flow& flow, const NEFilterResumeVerdict& verdict, Actions& actions);
    void resumeEarly(Flow& flow, Actions& actions);
    void allowFlow(Flow& flow, Actions& actions);
    void dropFlow(Flow& flow, Actions& actions);
    void settleByPolicy(Flow& flow, const char* why, Actions& actions);
    void noteReporting(Flow& flow, const NEFilterVerdict& verdict, NEFilterAction action, NEFilterReportEvent event,
                       Actions& actions);
    void releaseHeld(Flow& flow, Side& side, Actions& actions);
    void releaseAll(Flow& flow, Side& side, Actions& actions);
    void acceptPacket(Flow& flow, uint32_t id, uint32_t mark, bool outbound, Actions& actions);
    void askNext(Flow& flow, Actions& actions);
    Question ask(Flow& flow, Question::Kind kind);
    void forget(const Key& key);
    // An allowed or dropped flow: from now on it only ages.
    void noteSettled(const Flow& flow);
    void forgetSettled(double at);

    std::unordered_map<Key, std::unique_ptr<Flow>, KeyHash> flows;
    std::unordered_set<Key, KeyHash> watched;           // flows not yet allowed or dropped
    std::deque<std::pair<double, Key>> settledOrder;  // the others, by when they were last seen
    std::unordered_map<uint64_t, Key> questions;
    std::unordered_map<UUID, Key> byIdentifier;
    std::vector<Packet> waiting;
    bool started = false;
    bool failingClosed = false;
    uint64_t nextQuestion = 1;
    uint64_t heldInAll = 0;
    size_t peakFlows = 0;  // since memory was last given back
};

}  // namespace platform
