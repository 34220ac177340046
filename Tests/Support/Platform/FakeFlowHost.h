#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/ContentFilter/FlowHost.h"
#include "Platform/ContentFilter/FlowHostControl.h"
#include "Platform/ContentFilter/NEFilterDataProvider.h"
#include "Platform/ContentFilter/NEFilterSocketFlow.h"
#include "Platform/ContentFilter/StreamWindow.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Data/UUID.h"

namespace platform {

// An operating system in miniature for tests and demonstrations: it creates a
// provider, opens flows, carries their bytes each way through the provider's
// verdicts, sends reports, and answers filter settings as the test arranges.
//
//     auto host = FakeFlowHost::make();
//     auto provider = host->enable([] { return std::make_shared<MyProvider>(); });
//     auto flow = host->openSocketFlow({.socketProtocol = IPPROTO_TCP, ...});
//     host->sendOutbound(flow, platform::asBytes("GET / HTTP/1.1\r\n"));
//     host->settle();                          // resumes and rule answers are applied
//     EXPECT_EQ(host->status(flow).outboundPassed, ...);
//
// How bytes move, per direction of a flow. Bytes the program (outbound) or the
// server (inbound) sends form a stream. A direction that the filter does not
// filter passes everything; a filtered one moves as its `StreamWindow` says.
// Passing 0 therefore shows the same bytes again, with more appended, once
// more were sent. When the program finishes sending
// and nothing more can be shown, `handleOutboundDataComplete` is asked once.
// Before the new-flow verdict, and while paused, bytes wait.
//
// Test calls (`open…`, `send…`, `receive…`, `finishOutbound`, `close`) run the
// provider's callbacks on the calling thread before they return. Resumes and
// rule answers are applied on the host's own queue, as a system would do them
// later: `settle()` waits for them. The callbacks of one flow never overlap, and
// the host calls the provider with none of its locks held.
//
// Misuse by the provider (resuming a flow that is not paused, a verdict of the
// wrong kind, an unknown flow, a completion called twice) is recorded in
// `faults()` and otherwise ignored; tests expect it to stay empty.
class FakeFlowHost final : public FlowHost,
                           public FlowHostControl,
                           public std::enable_shared_from_this<FakeFlowHost> {
public:
    // Where a direction of a flow stands.
    using Stage = StreamWindow::Stage;

    // One data callback and the verdict answered to it (`complete` for
    // `handleOutboundDataComplete`, which shows no bytes).
    struct Delivery {
        NETrafficDirection direction = NETrafficDirection::outbound;
        uint64_t offset = 0;
        Bytes bytes;
        bool complete = false;
        NEFilterDataVerdict verdict = NEFilterDataVerdict::allow();
    };

    struct FlowStatus {
        Stage outbound = Stage::undecided;
        Stage inbound = Stage::undecided;
        Bytes outboundPassed;  // what went on to the server so far
        Bytes inboundPassed;   // what went on to the program so far
        std::vector<NEFilterNewFlowVerdict> newFlowVerdicts;  // answered, then resumed
        std::vector<Delivery> deliveries;
        std::vector<NEFilterResumeVerdict> resumes;  // applied, in order
        std::vector<NEFilterReport> reports;         // sent to the provider
        bool closed = false;
    };

    struct StartOutcome {
        int completions = 0;  // 0 while the start is under way
        std::optional<NEFilterError> error;
    };

    struct RuleApplication {
        NEFilterSettings settings;
        bool answered = false;
        std::optional<NEFilterError> error;
    };

    static std::shared_ptr<FakeFlowHost> make();
    ~FakeFlowHost() override;

    // --- The filter's life.
    // Creates the provider, attaches the host and calls `startFilter`; the
    // outcome is kept for `startOutcome()` and handed on to `started`.
    std::shared_ptr<NEFilterDataProvider> enable(const ProviderMaker& makeProvider);
    std::shared_ptr<NEFilterDataProvider> enable(const ProviderMaker& makeProvider,
                                                NEFilterErrorHandler started) override;
    StartOutcome startOutcome() const;
    // Calls `stopFilter`; answers whether its completion ran before it
    // returned. Afterwards flows pass unfiltered.
    bool disable(NEProviderStopReason reason) override;

    // --- Flows.
    // A new flow: asks `handleNewFlow` and applies the verdict.
    void open(const std::shared_ptr<NEFilterFlow>& flow);
    std::shared_ptr<NEFilterSocketFlow> openSocketFlow(NEFilterSocketFlow::Facts facts);
    void sendOutbound(const std::shared_ptr<NEFilterFlow>& flow, ByteSpan bytes);
    void receiveInbound(const std::shared_ptr<NEFilterFlow>& flow, ByteSpan bytes);
    // The program is done sending.
    void finishOutbound(const std::shared_ptr<NEFilterFlow>& flow);
    // The flow ends; a flow that asked for reports gets its flow-closed report.
    void close(const std::shared_ptr<NEFilterFlow>& flow);
    // Drops everything the host keeps of the flow, so that long runs stay
    // small; later calls for it are faults. Not while its callbacks run.
    void forget(const std::shared_ptr<NEFilterFlow>& flow);
    // Quiet: no history of verdicts, deliveries, resumes and reports is kept
    // (for benchmarks); `status` still tells stages and passed bytes.
    void setQuiet(bool quiet);
    // Sends a statistics report when the flow asked for statistics; answers whether it did.
    bool reportStatistics(const std::shared_ptr<NEFilterFlow>& flow);
    // Hands any report to the provider as it is (a report without a flow, say).
    void deliverReport(const NEFilterReport& report);

    FlowStatus status(const std::shared_ptr<NEFilterFlow>& flow) const;
    std::vector<std::string> faults() const;

    // --- Filter settings.
    // Settings with more rules than `room` are refused; no limit by default.
    void setRuleRoom(std::optional<size_t> room);
    // The next application fails with `error`, whatever its size (queued in order).
    void failNextApplication(NEFilterError error);
    // While held, applications are recorded but answered only by `answerHeldApplications`.
    void holdApplications(bool hold);
    // Answers the held applications in order; answers how many.
    size_t answerHeldApplications();
    std::vector<RuleApplication> applications() const;
    // The settings of the last successful application.
    std::optional<NEFilterSettings> settingsInForce() const;

    // Waits until every resume and rule answer queued so far, and those they
    // lead to, has been applied. Called from the test's thread, never from a
    // provider callback.
    void settle();

    // --- FlowHost.
    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, const NEFilterResumeVerdict& verdict) override;
    void apply(const NEFilterSettings& settings, NEFilterErrorHandler completionHandler) override;

private:
    struct Side;
    struct FlowEntry;
    struct Step;
    struct HeldApplication {
        size_t index;
        std::optional<NEFilterError> answer;
        NEFilterErrorHandler handler;
    };

    FakeFlowHost();

    FlowEntry* findLocked(const std::shared_ptr<NEFilterFlow>& flow, const char* action);
    void append(const std::shared_ptr<NEFilterFlow>& flow, NETrafficDirection direction, ByteSpan bytes);
    // Runs the flow's pending work: resumes, bytes to show, reports. Does
    // nothing when another thread is running it; that thread picks up the work.
    void pump(const UUID& id);
    // Called with the lock held and `entry.busy` set; returns with the lock
    // released and `entry.busy` cleared.
    void drive(std::unique_lock<std::mutex>& guard, FlowEntry& entry, std::vector<NEFilterReport> reports);
    std::optional<Step> nextStepLocked(FlowEntry& entry);
    NEFilterDataVerdict ask(const std::shared_ptr<NEFilterDataProvider>& provider,
                            const std::shared_ptr<NEFilterFlow>& flow, const Step& step);
    void applyNewFlowVerdictLocked(FlowEntry& entry, const NEFilterNewFlowVerdict& verdict,
                                   std::vector<NEFilterReport>& reports);
    void applyDataVerdictLocked(FlowEntry& entry, NETrafficDirection direction, uint64_t offset,
                                const NEFilterDataVerdict& verdict, std::vector<NEFilterReport>& reports);
    void applyResumeLocked(FlowEntry& entry, const NEFilterResumeVerdict& verdict,
                           std::vector<NEFilterReport>& reports);
    void noteReportingLocked(FlowEntry& entry, const NEFilterVerdict& verdict, NEFilterAction action,
                             NEFilterReportEvent event, std::vector<NEFilterReport>& reports);
    void dropLocked(FlowEntry& entry, std::vector<NEFilterReport>& reports);
    void endFlowLocked(FlowEntry& entry, std::vector<NEFilterReport>& reports);
    NEFilterReport reportLocked(FlowEntry& entry, NEFilterReportEvent event);
    void sendReports(const std::vector<NEFilterReport>& reports);
    void answerLater(HeldApplication application);
    void faultLocked(std::string text);
    template <typename Value>
    void keepLocked(std::vector<Value>& history, Value value) {
        if (!quiet) history.push_back(std::move(value));
    }

    DispatchQueue queue;
    mutable std::mutex lock;
    std::shared_ptr<NEFilterDataProvider> provider;
    StartOutcome start;
    std::unordered_map<UUID, std::unique_ptr<FlowEntry>> flows;
    std::vector<std::string> faultList;
    std::vector<RuleApplication> applied;
    std::optional<NEFilterSettings> inForce;
    std::optional<size_t> ruleRoom;
    std::deque<NEFilterError> scriptedFailures;
    bool holding = false;
    bool quiet = false;
    std::vector<HeldApplication> held;
    // Queued resumes and rule answers not yet finished, for `settle()`.
    size_t pendingJobs = 0;
};

}  // namespace platform
