#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include "Platform/ContentFilter/FlowHost.h"
#include "Platform/ContentFilter/FlowHostControl.h"
#include "Platform/ContentFilter/NEFilterDataProvider.h"
#include "Platform/ContentFilter/NEProviderStopReason.h"
#include "Platform/ContentFilter/Netfilter/ConntrackReader.h"
#include "Platform/ContentFilter/Netfilter/FlowEngine.h"
#include "Platform/ContentFilter/Netfilter/NetfilterMessages.h"
#include "Platform/ContentFilter/Netfilter/NetfilterRules.h"
#include "Platform/ContentFilter/Netfilter/SocketOwners.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchTimer.h"

namespace platform {

class VerdictSender;

// The Linux flow host: the system's packet path through the netfilter queue,
// decided by a provider. One thread owns the queue socket and the
// `FlowEngine`; it never blocks on the provider. A new flow whose owner is
// found without a search and whose provider answers at once
// (`handleNewFlowAtOnce`) is decided there, and so are a flow's bytes the
// provider judges at once (`handleOutboundDataAtOnce`,
// `handleInboundDataAtOnce`); every other callback runs on workers, one at a
// time per flow, and only that flow waits. The engine asks one question of a
// flow at a time, so a flow's callbacks never overlap wherever they run. Packets are
// read a batch at a time and a batch's verdicts go to the kernel in one send;
// where the kernel allows it, a verdict sets our bits of the connection mark
// itself rather than sending the packet round the rules again. While more
// packets wait to be read, a thread of its own sends the verdicts. Rules are
// rendered by `NetfilterRules` on a serial queue of their own; packets wait
// until the first rules are in force.
//
// Failing closed (read at each application and every second): the queue
// rules have no bypass and the queue does not fail open, so traffic waits
// while no reader is there.
//
// Flows whose verdicts asked for reports carry the report bit; their
// reports reach the provider's `handle(report)` through a `ConntrackReader`,
// never on the packet thread. A clean stop (`disable`) lets queued traffic pass,
// stops the provider and removes every chain; a crash leaves them. After a
// clean stop the host can be enabled again.
class NetfilterFlowHost final : public FlowHost,
                                public FlowHostControl,
                                public std::enable_shared_from_this<NetfilterFlowHost> {
public:
    struct Configuration {
        uint16_t outboundQueue = 0;
        uint16_t inboundQueue = 1;
        std::function<bool()> failsClosed = [] { return false; };
        // Finds each new flow's process for its token; none: flows carry no tokens.
        std::shared_ptr<SocketOwners> owners;
    };
    static std::shared_ptr<NetfilterFlowHost> make(Configuration configuration);
    ~NetfilterFlowHost() override;

    // Opens the queues, then creates, attaches and starts the provider;
    // nothing when the queues cannot be opened or the host runs already
    // (logged, and `started` gets the error).
    std::shared_ptr<NEFilterDataProvider> enable(const ProviderMaker& makeProvider,
                                                NEFilterErrorHandler started = nullptr) override;
    // The clean stop: answers whether a provider ran and its stop completed
    // before `stopFilter` returned. The packet thread has ended and the queues
    // are closed when it returns.
    bool disable(NEProviderStopReason reason) override;
    // While it runs: the packet thread went round its loop within the last
    // ten seconds (the ticker wakes it four times a second).
    bool healthy() const override;

    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, const NEFilterResumeVerdict& verdict) override;
    void apply(const NEFilterSettings& settings, NEFilterErrorHandler completionHandler) override;

private:
    using Command = std::function<FlowEngine::Actions(FlowEngine&)>;
    // Room for the datagrams one `recvmmsg` reads, left untouched until used.
    struct Batch {
        Batch();
        uint8_t* datagram(size_t index) const;

        std::unique_ptr<uint8_t[]> room;
        std::vector<iovec> vectors;
        std::vector<mmsghdr> headers;
    };

    explicit NetfilterFlowHost(Configuration configuration);

    bool openQueues();
    // Answers the kernel's error, or 0.
    int bind(uint16_t queue, NetfilterMessages::Binding binding);
    void closeQueues();
    void endPacketThread();
    void run();
    void runCommands(FlowEngine& engine);
    void readPackets(FlowEngine& engine, Batch& batch);
    void readPacket(ByteSpan message, FlowEngine& engine);
    void post(Command command);
    void handle(FlowEngine::Actions actions, FlowEngine& engine);
    // Verdicts wait in `verdicts` until `sendVerdicts`, at the latest when
    // the next batch of packets is read or before the thread sleeps; `more`:
    // the packet thread reads on meanwhile.
    void addVerdict(uint16_t queue, const FlowEngine::PacketVerdict& verdict);
    void sendVerdicts(bool more);
    void handOverReports();
    void askProvider(FlowEngine::Question question, FlowEngine& engine);
    // Answers whether the question was answered here; a new flow's owner's
    // token is set when it was found.
    bool decideAtOnce(FlowEngine::Question& question, bool& ownerKnown, FlowEngine& engine);
    bool decideNewFlowAtOnce(NEFilterDataProvider& deciding, FlowEngine::Question& question, bool& ownerKnown,
                             FlowEngine& engine);
    template <typename Verdict>
    bool answerAtOnce(const std::optional<Verdict>& verdict, const FlowEngine::Question& question, FlowEngine& engine);
    NetfilterRules::Options optionsNow();
    void everySecond();
    std::shared_ptr<NEFilterDataProvider> currentProvider() const;

    Configuration configuration;
    DispatchQueue rulesQueue;
    std::optional<DispatchTimer> ticker;
    std::optional<DispatchTimer> secondTimer;
    int queueSocket = -1;
    int eventsSocket = -1;
    int wakeFd = -1;  // written under the lock; posts reach it from any thread
    // Verdicts set the connection mark themselves; set before the packet thread starts.
    bool markConnections = false;
    Bytes verdicts;  // of the packet thread
    std::vector<FlowEngine::Report> reports;  // of the packet thread, until `handOverReports`
    VerdictSender* sender = nullptr;  // of the packet thread, while it runs
    std::thread packetThread;
    // Set while enabled; reads it only the packet thread, which it outlives.
    std::unique_ptr<ConntrackReader> reader;
    std::atomic<bool> stopping{false};
    std::atomic<bool> passAll{false};
    std::atomic<bool> rulesTouched{false};
    std::atomic<uint32_t> sequence{1};
    std::atomic<int64_t> packetThreadRan{0};  // uptime in nanoseconds

    mutable std::mutex lock;
    std::deque<Command> commands;
    std::shared_ptr<NEFilterDataProvider> provider;
    std::optional<NEFilterSettings> settingsInForce;  // guarded by rulesQueue, not the lock
    std::optional<bool> failingClosed;                // guarded by rulesQueue
};

}  // namespace platform
