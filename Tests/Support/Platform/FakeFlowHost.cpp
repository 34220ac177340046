/*
 * Plays the system's side of a content filter for tests: it shows a provider the bytes of hand-fed
 * flows, applies its verdicts and records what happened. One mutex guards the flows and settings
 * but is released around provider callbacks and completion handlers, so these may call back into
 * the host. Sending, finishing, resuming and stopping the filter change the state and then pump
 * the flow; the thread that sets its busy flag drives it until nothing is left to do. Rule
 * applications and resumes run as jobs on a queue, counted so that settle can wait for them.
 */
#include "Support/Platform/FakeFlowHost.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "Platform/ContentFilter/VerdictAction.h"

namespace platform {

// One direction of a flow: the bytes its sender sent and how far they got.
struct FakeFlowHost::Side {
    StreamWindow window;
    // Grows only at its end and is never trimmed, so an offset in the stream is also an index
    // here.
    Bytes stream;
    bool ended = false;

    void release() { window.release(stream.size()); }
};

struct FakeFlowHost::FlowEntry {
    std::shared_ptr<NEFilterFlow> flow;
    Side outbound;
    Side inbound;
    bool pausedAtStart = false;
    // A thread is running this flow's callbacks; others leave the work to it.
    bool busy = false;
    // Set once and never cleared; the entry stays in the map, and its status readable, until the
    // flow is forgotten.
    bool closed = false;
    bool reporting = false;
    NEFilterReportFrequency frequency = NEFilterReportFrequency::none;
    NEFilterAction action = NEFilterAction::invalid;
    // Filled by jobs on the queue, emptied by whichever thread drives the flow.
    std::deque<NEFilterResumeVerdict> pendingResumes;
    FlowStatus record;

    Side& side(NETrafficDirection direction) {
        return direction == NETrafficDirection::inbound ? inbound : outbound;
    }
};

// One question for the provider. It owns a copy of the bytes, because the callback runs without
// the lock and an append meanwhile may reallocate the stream.
struct FakeFlowHost::Step {
    NETrafficDirection direction;
    uint64_t offset;
    Bytes bytes;
    bool complete;
};

FakeFlowHost::FakeFlowHost() : queue("flow-host") {}

// Defined here, where FlowEntry is complete, since destroying the map's unique_ptrs needs the full
// type.
FakeFlowHost::~FakeFlowHost() = default;

std::shared_ptr<FakeFlowHost> FakeFlowHost::make() {
    // The host must belong to a shared_ptr: its callbacks hold weak_from_this, which would be
    // empty otherwise.
    return std::shared_ptr<FakeFlowHost>(new FakeFlowHost());
}

// --- The filter's life.

std::shared_ptr<NEFilterDataProvider> FakeFlowHost::enable(const ProviderMaker& makeProvider) {
    return enable(makeProvider, nullptr);
}

std::shared_ptr<NEFilterDataProvider> FakeFlowHost::enable(const ProviderMaker& makeProvider,
                                                           NEFilterErrorHandler started) {
    auto made = makeProvider();
    // Attached and stored before startFilter, so a provider that applies settings while starting
    // already has its host.
    made->attachHost(weak_from_this());
    {
        std::lock_guard guard(lock);
        provider = made;
        start = StartOutcome{};
    }
    made->startFilter([weak = weak_from_this(), started](std::optional<NEFilterError> error) {
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock);
            // A repeated completion is recorded as a fault, yet its error still replaces the
            // earlier one and the caller's handler runs again.
            if (++self->start.completions > 1) self->faultLocked("start completion called again");
            self->start.error = error;
        }
        if (started) started(std::move(error));
    });
    return made;
}

FakeFlowHost::StartOutcome FakeFlowHost::startOutcome() const {
    std::lock_guard guard(lock);
    return start;
}

bool FakeFlowHost::disable(NEProviderStopReason reason) {
    std::shared_ptr<NEFilterDataProvider> stopping;
    {
        std::lock_guard guard(lock);
        // The provider stays in place while it stops and is removed only afterwards; the local
        // pointer keeps it alive through the unlocked call.
        stopping = provider;
    }
    if (!stopping) return false;
    auto completions = std::make_shared<std::atomic<int>>(0);
    stopping->stopFilter(reason, [completions, weak = weak_from_this()] {
        // The first completion is only counted; each later one is a fault.
        if (completions->fetch_add(1) == 0) return;
        if (auto self = weak.lock()) {
            std::lock_guard guard(self->lock);
            self->faultLocked("stop completion called again");
        }
    });
    // Read as soon as stopFilter returns, so a completion that comes later makes the result false.
    bool finished = completions->load() > 0;
    std::vector<UUID> ids;
    {
        std::lock_guard guard(lock);
        provider.reset();
        // Only the ids are collected, because pump takes the lock itself and a flow may be
        // forgotten in between.
        for (auto& [id, entry] : flows) ids.push_back(id);
    }
    // Without a filter every open flow goes on unfiltered.
    for (const auto& id : ids) pump(id);
    return finished;
}

// --- Flows.

void FakeFlowHost::open(const std::shared_ptr<NEFilterFlow>& flow) {
    std::unique_lock guard(lock);
    if (flows.count(flow->identifier())) {
        faultLocked("a flow opened twice: " + flow->identifier().uuidString());
        return;
    }
    auto& entry = *flows.emplace(flow->identifier(), std::make_unique<FlowEntry>()).first->second;
    entry.flow = flow;
    // Claimed before the lock is released: bytes sent by another thread while the provider decides
    // are stored, but that thread's pump returns at once. The drive below picks them up after the
    // verdict is applied.
    entry.busy = true;
    auto deciding = provider;
    guard.unlock();
    auto verdict = deciding ? deciding->handleNewFlow(flow) : NEFilterNewFlowVerdict::allow();
    guard.lock();
    std::vector<NEFilterReport> reports;
    applyNewFlowVerdictLocked(entry, verdict, reports);
    drive(guard, entry, std::move(reports));
}

std::shared_ptr<NEFilterSocketFlow> FakeFlowHost::openSocketFlow(NEFilterSocketFlow::Facts facts) {
    auto flow = std::make_shared<NEFilterSocketFlow>(std::move(facts));
    open(flow);
    return flow;
}

void FakeFlowHost::sendOutbound(const std::shared_ptr<NEFilterFlow>& flow, ByteSpan bytes) {
    append(flow, NETrafficDirection::outbound, bytes);
}

void FakeFlowHost::receiveInbound(const std::shared_ptr<NEFilterFlow>& flow, ByteSpan bytes) {
    append(flow, NETrafficDirection::inbound, bytes);
}

void FakeFlowHost::append(const std::shared_ptr<NEFilterFlow>& flow, NETrafficDirection direction,
                          ByteSpan bytes) {
    {
        std::lock_guard guard(lock);
        auto* entry = findLocked(flow, "bytes for");
        if (!entry) return;
        auto& side = entry->side(direction);
        if (side.ended) {
            faultLocked("bytes sent after the program finished sending");
            return;
        }
        side.stream.insert(side.stream.end(), bytes.begin(), bytes.end());
        // Bytes already covered by an earlier verdict can go on here, even while another thread is
        // busy with the flow.
        side.release();
    }
    pump(flow->identifier());
}

void FakeFlowHost::finishOutbound(const std::shared_ptr<NEFilterFlow>& flow) {
    {
        std::lock_guard guard(lock);
        auto* entry = findLocked(flow, "finishing");
        if (!entry) return;
        // Only this direction can be marked as ended; the provider is told once the drive reaches
        // the end of the outbound bytes.
        entry->outbound.ended = true;
    }
    pump(flow->identifier());
}

void FakeFlowHost::close(const std::shared_ptr<NEFilterFlow>& flow) {
    std::vector<NEFilterReport> reports;
    {
        std::lock_guard guard(lock);
        auto* entry = findLocked(flow, "closing");
        if (!entry) return;
        // Does not wait for a callback in progress; the driving thread sees the closed flag when
        // it has the lock again and leaves that verdict unapplied.
        endFlowLocked(*entry, reports);
    }
    sendReports(reports);
}

void FakeFlowHost::forget(const std::shared_ptr<NEFilterFlow>& flow) {
    std::lock_guard guard(lock);
    auto* entry = findLocked(flow, "forgetting");
    if (!entry) return;
    // The driving thread holds a reference to the entry across its unlocked callbacks, so erasing
    // a busy entry would leave that reference dangling.
    if (entry->busy) {
        faultLocked("a flow forgotten while its callbacks run");
        return;
    }
    flows.erase(flow->identifier());
}

void FakeFlowHost::setQuiet(bool on) {
    std::lock_guard guard(lock);
    quiet = on;
}

bool FakeFlowHost::reportStatistics(const std::shared_ptr<NEFilterFlow>& flow) {
    NEFilterReport report;
    {
        std::lock_guard guard(lock);
        auto* entry = findLocked(flow, "statistics of");
        // Statistics need an open flow, an earlier verdict that asked for reports, and a frequency
        // other than none.
        if (!entry || entry->closed || !entry->reporting || entry->frequency == NEFilterReportFrequency::none) {
            return false;
        }
        report = reportLocked(*entry, NEFilterReportEvent::statistics);
    }
    sendReports({report});
    return true;
}

void FakeFlowHost::deliverReport(const NEFilterReport& report) {
    // Goes straight to the provider, without an entry in any flow's record.
    sendReports({report});
}

FakeFlowHost::FlowStatus FakeFlowHost::status(const std::shared_ptr<NEFilterFlow>& flow) const {
    std::lock_guard guard(lock);
    auto found = flows.find(flow->identifier());
    // An unknown flow gives an empty status and, unlike in the methods that act on a flow, no
    // fault.
    if (found == flows.end()) return {};
    const auto& entry = *found->second;
    FlowStatus status = entry.record;
    status.outbound = entry.outbound.window.stage();
    status.inbound = entry.inbound.window.stage();
    // What passed is the released prefix of the stream: with 10 bytes sent and 4 released, the
    // first 4.
    status.outboundPassed.assign(entry.outbound.stream.begin(),
                                 entry.outbound.stream.begin() + entry.outbound.window.released());
    status.inboundPassed.assign(entry.inbound.stream.begin(),
                                entry.inbound.stream.begin() + entry.inbound.window.released());
    status.closed = entry.closed;
    return status;
}

std::vector<std::string> FakeFlowHost::faults() const {
    std::lock_guard guard(lock);
    return faultList;
}

// --- Filter settings.

void FakeFlowHost::setRuleRoom(std::optional<size_t> room) {
    std::lock_guard guard(lock);
    ruleRoom = room;
}

void FakeFlowHost::failNextApplication(NEFilterError error) {
    std::lock_guard guard(lock);
    scriptedFailures.push_back(std::move(error));
}

void FakeFlowHost::holdApplications(bool hold) {
    std::lock_guard guard(lock);
    holding = hold;
}

size_t FakeFlowHost::answerHeldApplications() {
    std::vector<HeldApplication> answering;
    {
        std::lock_guard guard(lock);
        // Swapped out under the lock, so an application made from now on is not part of this
        // batch.
        answering.swap(held);
    }
    for (auto& application : answering) answerLater(std::move(application));
    return answering.size();
}

std::vector<FakeFlowHost::RuleApplication> FakeFlowHost::applications() const {
    std::lock_guard guard(lock);
    return applied;
}

std::optional<NEFilterSettings> FakeFlowHost::settingsInForce() const {
    std::lock_guard guard(lock);
    return inForce;
}

void FakeFlowHost::apply(const NEFilterSettings& settings, NEFilterErrorHandler completionHandler) {
    HeldApplication application;
    {
        std::lock_guard guard(lock);
        applied.push_back(RuleApplication{settings, false, std::nullopt});
        // An index rather than a pointer, because the vector may reallocate before the answer is
        // written back.
        application.index = applied.size() - 1;
        // The answer is fixed now, even for an application that is then held. A scripted failure
        // comes first and is used up by one application; otherwise a room of 2 refuses 3 rules and
        // takes 2.
        if (!scriptedFailures.empty()) {
            application.answer = std::move(scriptedFailures.front());
            scriptedFailures.pop_front();
        } else if (ruleRoom && settings.rules.size() > *ruleRoom) {
            application.answer = NEFilterError{"too many filter rules"};
        }
        application.handler = std::move(completionHandler);
        if (holding) {
            // A held application is not yet a pending job, so settle does not wait for it.
            held.push_back(std::move(application));
            return;
        }
    }
    answerLater(std::move(application));
}

void FakeFlowHost::answerLater(HeldApplication application) {
    {
        std::lock_guard guard(lock);
        // Counted before it is queued, so settle cannot see zero while the job is on its way.
        ++pendingJobs;
    }
    queue.async([weak = weak_from_this(), application = std::move(application)] {
        auto self = weak.lock();
        if (self) {
            std::lock_guard guard(self->lock);
            auto& record = self->applied[application.index];
            record.answered = true;
            record.error = application.answer;
            // A refused application leaves the settings in force as they were.
            if (!application.answer) self->inForce = record.settings;
        }
        // Runs without the lock, so the handler may apply settings again, and runs even when the
        // host is gone.
        application.handler(application.answer);
        if (self) {
            std::lock_guard guard(self->lock);
            // Taken off only after the handler returns: a handler that applies again raises the
            // count from 1 to 2 first, so it never touches zero in between.
            --self->pendingJobs;
        }
    });
}

// Loops until the count is zero, since a job may queue further ones. Must not be called from a
// completion handler: that handler's own job still counts, so the wait would not end.
void FakeFlowHost::settle() {
    while (true) {
        queue.sync([] {});
        std::lock_guard guard(lock);
        if (pendingJobs == 0) return;
    }
}

// --- FlowHost.

void FakeFlowHost::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, const NEFilterResumeVerdict& verdict) {
    {
        std::lock_guard guard(lock);
        ++pendingJobs;
    }
    queue.async([weak = weak_from_this(), flow, verdict] {
        auto self = weak.lock();
        if (!self) return;
        bool known;
        {
            std::lock_guard guard(self->lock);
            auto* entry = self->findLocked(flow, "resuming");
            known = entry != nullptr;
            // Stored before pumping; if another thread is driving the flow, pump returns and that
            // thread applies the verdict.
            if (known) entry->pendingResumes.push_back(verdict);
        }
        if (known) self->pump(flow->identifier());
        std::lock_guard guard(self->lock);
        --self->pendingJobs;
    });
}

// --- Moving bytes.

FakeFlowHost::FlowEntry* FakeFlowHost::findLocked(const std::shared_ptr<NEFilterFlow>& flow, const char* action) {
    // A null flow counts as never opened and is recorded as a fault too.
    auto found = flow ? flows.find(flow->identifier()) : flows.end();
    if (found == flows.end()) {
        faultLocked(std::string(action) + " a flow that was never opened");
        return nullptr;
    }
    return found->second.get();
}

void FakeFlowHost::pump(const UUID& id) {
    std::unique_lock guard(lock);
    auto found = flows.find(id);
    // Leaving a busy flow alone loses nothing: the driver looks for new work under the lock before
    // it gives up the flag.
    if (found == flows.end() || found->second->busy) return;
    auto& entry = *found->second;
    entry.busy = true;
    drive(guard, entry, {});
}

void FakeFlowHost::drive(std::unique_lock<std::mutex>& guard, FlowEntry& entry,
                         std::vector<NEFilterReport> reports) {
    // Called with the lock held and the busy flag set by the caller; returns with both given up.
    // Each round does one thing and then looks again, because the state may have changed while the
    // lock was released. Reports go first, so the provider hears of a decision before it is asked
    // the next question, then resumes, then new data.
    while (true) {
        if (!reports.empty()) {
            auto sending = std::move(reports);
            // A moved-from vector has no promised content, so it is emptied before it collects
            // again.
            reports.clear();
            guard.unlock();
            sendReports(sending);
            guard.lock();
            continue;
        }
        if (!entry.pendingResumes.empty()) {
            auto verdict = std::move(entry.pendingResumes.front());
            entry.pendingResumes.pop_front();
            applyResumeLocked(entry, verdict, reports);
            continue;
        }
        auto step = nextStepLocked(entry);
        if (!step) break;
        auto filtering = provider;
        auto flow = entry.flow;
        guard.unlock();
        auto verdict = ask(filtering, flow, *step);
        guard.lock();
        keepLocked(entry.record.deliveries,
                   Delivery{step->direction, step->offset, std::move(step->bytes), step->complete, verdict});
        // The flow may have been closed during the callback; the delivery is still recorded, but
        // its verdict no longer counts.
        if (!entry.closed) applyDataVerdictLocked(entry, step->direction, step->offset, verdict, reports);
    }
    // Cleared under the same hold of the lock that found no work. Were the lock released in
    // between, another thread could add bytes, see the flow as busy and leave them with no one to
    // move them.
    entry.busy = false;
    guard.unlock();
}

std::optional<FakeFlowHost::Step> FakeFlowHost::nextStepLocked(FlowEntry& entry) {
    if (entry.closed) return std::nullopt;
    // With the filter gone, pauses are lifted and all bytes pass, except on a side that was
    // dropped.
    if (!provider) {
        entry.pausedAtStart = false;
        for (auto* side : {&entry.outbound, &entry.inbound}) {
            if (side->window.stage() != Stage::dropped) side->window.pass();
            side->release();
        }
        return std::nullopt;
    }
    // Outbound is looked at first, so inbound bytes are shown only when there is nothing to ask
    // about outbound.
    for (auto direction : {NETrafficDirection::outbound, NETrafficDirection::inbound}) {
        auto& side = entry.side(direction);
        if (auto shown = side.window.nextShow(side.stream.size())) {
            // The end is exclusive: a range from 4 to 10 gives the six bytes 4 to 9, at offset 4.
            return Step{direction, shown->start,
                        Bytes(side.stream.begin() + shown->start, side.stream.begin() + shown->end), false};
        }
        // Checked after the bytes, so the end is asked about only when no outbound bytes are due
        // to be shown.
        if (direction == NETrafficDirection::outbound && side.ended && side.window.takeCompleteQuestion()) {
            return Step{direction, side.window.passLimit(), {}, true};
        }
    }
    return std::nullopt;
}

NEFilterDataVerdict FakeFlowHost::ask(const std::shared_ptr<NEFilterDataProvider>& filtering,
                                      const std::shared_ptr<NEFilterFlow>& flow, const Step& step) {
    if (step.complete) return filtering->handleOutboundDataComplete(flow);
    if (step.direction == NETrafficDirection::inbound) {
        return filtering->handleInboundData(flow, step.offset, step.bytes);
    }
    return filtering->handleOutboundData(flow, step.offset, step.bytes);
}

void FakeFlowHost::applyNewFlowVerdictLocked(FlowEntry& entry, const NEFilterNewFlowVerdict& verdict,
                                             std::vector<NEFilterReport>& reports) {
    keepLocked(entry.record.newFlowVerdicts, verdict);
    switch (verdict.kind()) {
        case NEFilterNewFlowVerdict::Kind::allow:
            entry.outbound.window.pass();
            entry.inbound.window.pass();
            break;
        case NEFilterNewFlowVerdict::Kind::drop:
            break;
        case NEFilterNewFlowVerdict::Kind::pause:
            entry.pausedAtStart = true;
            entry.outbound.window.pauseAtStart();
            entry.inbound.window.pauseAtStart();
            // Returns before anything is released or reported; the verdict that resumes the flow
            // comes through this method again and does both.
            return;
        case NEFilterNewFlowVerdict::Kind::filterData:
            if (verdict.filterOutbound()) {
                entry.outbound.window.filter(verdict.peekOutboundBytes());
            } else {
                entry.outbound.window.pass();
            }
            if (verdict.filterInbound()) {
                entry.inbound.window.filter(verdict.peekInboundBytes());
            } else {
                entry.inbound.window.pass();
            }
            break;
    }
    entry.outbound.release();
    entry.inbound.release();
    noteReportingLocked(entry, verdict, actionOf(verdict), NEFilterReportEvent::newFlow, reports);
    // The drop follows the report of the decision, so a dropped flow that asked for reports gives
    // newFlow and then flowClosed.
    if (verdict.kind() == NEFilterNewFlowVerdict::Kind::drop) dropLocked(entry, reports);
}

void FakeFlowHost::applyDataVerdictLocked(FlowEntry& entry, NETrafficDirection direction, uint64_t offset,
                                          const NEFilterDataVerdict& verdict,
                                          std::vector<NEFilterReport>& reports) {
    // The offset is where the shown bytes began, not the present end of the stream, which may have
    // grown while the provider decided.
    auto& side = entry.side(direction);
    switch (verdict.kind()) {
        case NEFilterDataVerdict::Kind::allow:
            side.window.pass();
            break;
        case NEFilterDataVerdict::Kind::drop:
            break;
        case NEFilterDataVerdict::Kind::pause:
            side.window.pauseAt(offset);
            // A pause releases and reports nothing; that is left to the data verdict that resumes
            // this side.
            return;
        case NEFilterDataVerdict::Kind::passAndPeek:
            side.window.passAndPeek(offset, verdict.passBytes(), verdict.peekBytes());
            break;
    }
    side.release();
    noteReportingLocked(entry, verdict, actionOf(verdict), NEFilterReportEvent::dataDecision, reports);
    if (verdict.kind() == NEFilterDataVerdict::Kind::drop) dropLocked(entry, reports);
}

void FakeFlowHost::applyResumeLocked(FlowEntry& entry, const NEFilterResumeVerdict& verdict,
                                     std::vector<NEFilterReport>& reports) {
    // A flow may close, or the filter stop, while the provider decides;
    // resuming the flow then is no fault.
    if (entry.closed || !provider) return;
    if (const auto* newFlow = std::get_if<NEFilterNewFlowVerdict>(&verdict)) {
        if (!entry.pausedAtStart) {
            faultLocked("a new-flow verdict resumed a flow not paused at its start");
            return;
        }
        if (newFlow->kind() == NEFilterNewFlowVerdict::Kind::pause) {
            faultLocked("a flow resumed with a pause verdict");
            return;
        }
        entry.pausedAtStart = false;
        keepLocked(entry.record.resumes, verdict);
        applyNewFlowVerdictLocked(entry, *newFlow, reports);
        return;
    }
    const auto& data = std::get<NEFilterDataVerdict>(verdict);
    // A data verdict names no direction. With both sides paused the first one resumes outbound and
    // the second inbound; with neither paused, inbound is picked and the check below records the
    // fault.
    auto direction = entry.outbound.window.stage() == Stage::paused ? NETrafficDirection::outbound
                                                            : NETrafficDirection::inbound;
    auto& side = entry.side(direction);
    if (entry.pausedAtStart || side.window.stage() != Stage::paused) {
        faultLocked("a data verdict resumed a flow not paused in its data");
        return;
    }
    if (data.kind() == NEFilterDataVerdict::Kind::pause) {
        faultLocked("a flow resumed with a pause verdict");
        return;
    }
    keepLocked(entry.record.resumes, verdict);
    // The window leaves its pause first, then the verdict is applied at the offset where it had
    // stopped, as if just given for those bytes.
    side.window.resumeFiltering();
    applyDataVerdictLocked(entry, direction, side.window.pausedOffset(), data, reports);
}

void FakeFlowHost::noteReportingLocked(FlowEntry& entry, const NEFilterVerdict& verdict, NEFilterAction action,
                                       NEFilterReportEvent event, std::vector<NEFilterReport>& reports) {
    entry.action = action;
    // Reporting is never switched off again: after one verdict that asks for reports, a later one
    // that does not still changes the action shown in the closing report, but adds no report
    // itself.
    if (!verdict.shouldReport) return;
    entry.reporting = true;
    entry.frequency = verdict.statisticsReportFrequency;
    reports.push_back(reportLocked(entry, event));
}

// A dropped flow is closed by the system: nothing more goes either way.
void FakeFlowHost::dropLocked(FlowEntry& entry, std::vector<NEFilterReport>& reports) {
    entry.outbound.window.drop();
    entry.inbound.window.drop();
    endFlowLocked(entry, reports);
}

void FakeFlowHost::endFlowLocked(FlowEntry& entry, std::vector<NEFilterReport>& reports) {
    // Makes ending twice harmless, as when a test closes a flow that a verdict has already
    // dropped; flowClosed is reported once.
    if (entry.closed) return;
    entry.closed = true;
    entry.pausedAtStart = false;
    entry.pendingResumes.clear();
    if (entry.reporting) reports.push_back(reportLocked(entry, NEFilterReportEvent::flowClosed));
}

NEFilterReport FakeFlowHost::reportLocked(FlowEntry& entry, NEFilterReportEvent event) {
    // The byte counts are those released so far, inbound before outbound, so bytes still withheld
    // are not included.
    NEFilterReport report{entry.flow, entry.action, event, entry.inbound.window.released(),
                          entry.outbound.window.released()};
    keepLocked(entry.record.reports, report);
    return report;
}

void FakeFlowHost::sendReports(const std::vector<NEFilterReport>& reports) {
    if (reports.empty()) return;
    std::shared_ptr<NEFilterDataProvider> receiving;
    {
        std::lock_guard guard(lock);
        // Must be called without the lock, which is taken only to copy the pointer. If the filter
        // has stopped by then, the reports are not delivered.
        receiving = provider;
    }
    if (!receiving) return;
    for (const auto& report : reports) receiving->handle(report);
}

void FakeFlowHost::faultLocked(std::string text) {
    faultList.push_back(std::move(text));
}

}  // namespace platform
