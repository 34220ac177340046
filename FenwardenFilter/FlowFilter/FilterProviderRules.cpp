// The bookkeeping of the system filter rules: when to build and apply a set,
// what the system's answers teach about its room for rules, and retries.
// Every decision runs on the main queue; `limit` alone is also touched from
// the host's completion of the first application, under `limitLock`.

#include <algorithm>
#include <cmath>
#include <utility>

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "Platform/Time/Clock.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

// In seconds. Spacing, retries and the age of a refusal are all measured on this clock. Times from
// now() belong to another scale and have to become a wait first, as afterApplication does.
double FilterProvider::uptime() {
    return platform::Clock::current().uptime();
}

// The cap is read afresh for each build, so a set built after a counted refusal follows the new
// bound. Without a cap the full set is asked for.
SystemRules FilterProvider::buildSystemRules() {
    return neighbours.buildSystemRules(ruleCap());
}

// Returns a copy taken under the lock, so the reader sees counts and time that belong together.
RuleLimit FilterProvider::ruleLimit() {
    std::lock_guard guard(limitLock);
    return limit;
}

// Searches between the largest set taken and the smallest refused. With 400 taken and 1000 refused
// the cap is 700; if 700 is refused as well, the next is 550. This goes on while the gap is wider
// than closeRefusal.
std::optional<int64_t> FilterProvider::ruleCap() {
    std::lock_guard guard(limitLock);
    // An hour after a refusal the system is asked for the full set again.
    if (!limit.refusedCount || uptime() - limit.refusedAt >= refusalAge) return std::nullopt;
    // Close to the refused size the search stops at what was taken.
    if (*limit.refusedCount - limit.took <= closeRefusal) return limit.took;
    return (limit.took + *limit.refusedCount) / 2;
}

// True means the refusal lowered the known bound and the caller should retry at once with a
// smaller set; false leaves it an ordinary failure. Within one refusal age each counted refusal is
// smaller than the last and still above what was taken, which keeps the immediate retries from
// going on forever.
bool FilterProvider::noteRefusal(int64_t count, const platform::NEFilterError& error) {
    {
        std::lock_guard guard(limitLock);
        const double now = uptime();
        // Once stale, the old bound may be replaced by a higher one. If 700 was refused long ago
        // and the full 1000 is refused now, 1000 counts and the search starts again from there.
        const bool stale = limit.refusedCount && now - limit.refusedAt >= refusalAge;
        // A refusal at or below what the system already took is an ordinary failure.
        const bool counts = count > limit.took && (!limit.refusedCount || stale || count < *limit.refusedCount);
        if (!counts) return false;
        limit.refusedCount = count;
        limit.refusedAt = now;
    }
    log.log("the system took no %ld system rules (%{public}s): fewer", count, error.localizedDescription);
    return true;
}

// The taken count never falls. When it reaches the refused size the refusal is disproved and
// cleared: with 700 refused earlier, a set of 700 going through removes the cap. This keeps took
// below refusedCount, which the midpoint in ruleCap relies on.
void FilterProvider::raiseTook(int64_t count) {
    std::lock_guard guard(limitLock);
    limit.took = std::max(limit.took, count);
    if (limit.refusedCount && limit.took >= *limit.refusedCount) limit.refusedCount.reset();
}

void FilterProvider::applyRules(const SystemRules& rules,
                                std::function<void(std::optional<platform::NEFilterError>)> ended) {
    apply(rules.filterSettings(), std::move(ended));
}

// Runs the first application and repeats itself with smaller sets while refusals count. Each path
// either calls the completion or hands it to the next attempt, so the host gets its answer once
// the attempts end.
void FilterProvider::applySystemRules(platform::NEFilterErrorHandler completion) {
    const SystemRules rules = buildSystemRules();
    const auto count = static_cast<int64_t>(rules.rules.size());
    log.log("filter started, %ld system rules", count);
    applyRules(rules, [weak = weak_from_this(), rules, count,
                       completion = std::move(completion)](std::optional<platform::NEFilterError> error) {
        auto self = weak.lock();
        if (!self) {
            // The host is still waiting for its answer even when the provider is gone.
            completion(error);
            return;
        }
        if (error && self->noteRefusal(count, *error)) {
            self->applySystemRules(completion);  // a smaller set, the same completion
            return;
        }
        if (!error) {
            self->raiseTook(count);
            self->neighbours.startProxySelfCheck();
        }
        // The state set by firstApplicationEnded belongs to the main queue, and this callback may
        // run elsewhere. The host is told last, when that state is settled.
        platform::DispatchQueue::main().async([weak, rules, error, completion] {
            if (auto self = weak.lock()) self->firstApplicationEnded(error, rules);
            completion(error);
        });
    });
}

void FilterProvider::firstApplicationEnded(std::optional<platform::NEFilterError> error, const SystemRules& rules) {
    if (error) {
        // After a failure no set may be taken as applied, or the next refresh could find an equal
        // one and skip the system.
        inForce.reset();
    } else {
        inForce = rules;
    }
    state.setRulesFailed(error.has_value());
    applying = false;
    lastApplied = uptime();
    afterApplication(!error);
}

void FilterProvider::refreshRules(double seconds) {
    // The delay becomes a fixed time before the hop, so waiting for the main queue does not
    // lengthen it.
    const double at = uptime() + seconds;
    platform::DispatchQueue::main().async([weak = weak_from_this(), at] {
        if (auto self = weak.lock()) self->scheduleRulesRefresh(at);
    });
}

// Keeps one due time for any number of requests, never closer than ruleSpacing to the last
// application. With a refresh due at 120, a request for 130 is absorbed, while one for 110
// replaces it; the block queued for 120 then finds another due time and returns.
void FilterProvider::scheduleRulesRefresh(double at) {
    at = std::max(at, lastApplied + ruleSpacing);
    // A refresh due at that time or earlier covers the request.
    if (rulesDue && *rulesDue <= at) return;
    rulesDue = at;
    platform::DispatchQueue::main().asyncAfter(at - uptime(), [weak = weak_from_this(), at] {
        auto self = weak.lock();
        if (!self || self->rulesDue != at) return;  // moved or taken by an earlier refresh
        self->rulesDue.reset();
        self->refreshRulesNow();
    });
}

void FilterProvider::refreshRulesNow() {
    if (stopped) return;
    if (applying) {
        // Only one application runs at a time. Requests that arrive meanwhile collapse into this
        // flag, which afterApplication turns into a single refresh.
        applyAgain = true;
        return;
    }
    applying = true;
    const SystemRules rules = buildSystemRules();
    const double startedAt = uptime();
    // An unchanged set is not sent to the system, but still goes through refreshEnded so that held
    // flows are settled, the retry delay is reset and the failure state is cleared.
    if (inForce && *inForce == rules) {
        refreshEnded(std::nullopt, rules, startedAt, false);
        return;
    }
    applyRules(rules, [weak = weak_from_this(), rules, startedAt](std::optional<platform::NEFilterError> error) {
        platform::DispatchQueue::main().async([weak, rules, startedAt, error] {
            if (auto self = weak.lock()) self->refreshEnded(error, rules, startedAt, true);
        });
    });
}

void FilterProvider::refreshEnded(std::optional<platform::NEFilterError> error, const SystemRules& rules,
                                  double startedAt, bool changed) {
    const auto count = static_cast<int64_t>(rules.rules.size());
    if (error && noteRefusal(count, *error)) {
        // Must be cleared first, or refreshRulesNow would take this finished attempt for a running
        // one and only set applyAgain. Held flows stay held until a later attempt settles them.
        applying = false;
        refreshRulesNow();
        return;
    }
    if (error) {
        log.error("rules: %{public}s", error->localizedDescription);
        // Starting from zero, the first failure waits shortestRetry and each further one doubles
        // the wait up to longestRetry. Any success starts the series over.
        retryDelay = std::clamp(retryDelay * 2, shortestRetry, longestRetry);
        scheduleRulesRefresh(uptime() + retryDelay);
        inForce.reset();
    } else {
        retryDelay = 0;
        if (changed) {
            // The floor at zero matters because converting a negative double to an unsigned
            // integer is undefined.
            const auto milliseconds = static_cast<uint64_t>(std::max(0.0, std::round((uptime() - startedAt) * 1000)));
            log.log("%ld system rules, %llu ms", count, milliseconds);
            raiseTook(count);
            inForce = rules;
        }
        neighbours.startProxySelfCheck();
    }
    state.setRulesFailed(error.has_value());
    applying = false;
    lastApplied = uptime();
    afterApplication(!error);
}

// Settles the flows held for their rules, then plans follow-up refreshes. Callers set lastApplied
// beforehand, since the spacing of those refreshes is counted from it.
void FilterProvider::afterApplication(bool ok) {
    const auto outcome = neighbours.rulesApplied(ok);
    resumeHeld(outcome.released, outcome.refused);
    // The rules of a target whose lingering ended are dropped by the next refresh.
    if (const auto end = neighbours.earliestLingering()) {
        // The end is a clock time, so it is turned into a wait: one 30 seconds ahead gives 30 plus
        // lingerRefreshDelay, one already past gives the delay alone.
        const double wait = std::max(0.0, end->secondsSince(platform::Clock::current().now()));
        scheduleRulesRefresh(uptime() + wait + lingerRefreshDelay);
    }
    if (applyAgain) {
        applyAgain = false;
        scheduleRulesRefresh(uptime());
    }
}

// Released flows resume with the verdict they were held with. A refused socket flow is classified
// and logged first, and is dropped only if logDecision answers false; otherwise it too keeps its
// stored verdict.
void FilterProvider::resumeHeld(const std::vector<TunnelGuard::Held>& released,
                                const std::vector<TunnelGuard::Held>& refused) {
    for (const auto& held : released) resumeAfterHold(held, held.verdict);
    if (refused.empty()) return;
    const bool several = refused.size() > 1;
    log.log("%ld guarded flow%{public}s refused: no room for %{public}s", static_cast<int64_t>(refused.size()),
            several ? "s" : "", several ? "their rules" : "its rule");
    for (const auto& held : refused) {
        platform::NEFilterResumeVerdict verdict = held.verdict;
        if (const auto flow = std::dynamic_pointer_cast<platform::NEFilterSocketFlow>(held.flow)) {
            const auto& remote = flow->remoteEndpoint();
            const Connection c =
                classify(*flow, remote ? std::optional(remote->hostname) : std::nullopt, false, false, std::nullopt);
            if (!logDecision(c, true, std::nullopt)) {
                flowDropped(*flow, c);
                // The drop has to be of the same kind as the held verdict, as a flow paused at its
                // start and one paused on data are resumed with different verdict types.
                if (std::holds_alternative<platform::NEFilterNewFlowVerdict>(held.verdict)) {
                    verdict = platform::NEFilterNewFlowVerdict::drop();
                } else {
                    verdict = platform::NEFilterDataVerdict::drop();
                }
            }
        }
        resumeAfterHold(held, verdict);
    }
}

// Resumes no sooner than resumeSpacing after the hold began. If the spacing were 0.1 s and the
// flow had been held for 0.02 s, it would wait 0.08 s more; a longer hold adds no delay. The block
// shares ownership of the flow until it runs.
void FilterProvider::resumeAfterHold(const TunnelGuard::Held& held, const platform::NEFilterResumeVerdict& verdict) {
    const double since = platform::Clock::current().now().secondsSince(held.since);
    platform::DispatchQueue::main().asyncAfter(std::max(0.0, resumeSpacing - since),
                                               [weak = weak_from_this(), flow = held.flow, verdict] {
                                                   if (auto self = weak.lock()) self->resumeFlow(flow, verdict);
                                               });
}

}  // namespace fenwarden
