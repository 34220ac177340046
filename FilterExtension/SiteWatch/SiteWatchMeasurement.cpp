/*
 * Measures the exit address of one watched site through one tunnel and stores it under the site's
 * exit key. The steps are callbacks that pass one shared Measurement along: the first stage asks
 * echo services and, on the full path, the site's trace; a missing address may lead to a later
 * trace request and then to the exit of the tunnel's server. Routine checks without failures take
 * a lighter path that asks for the trace and the server only when needed. Results meet in
 * finishSite, where the epoch decides whether they still count.
 */
#include <cstdio>
#include <mutex>

#include "FilterExtension/SiteWatch/MeasuringSiteWatch.h"
#include "FilterExtension/SiteWatch/SiteWatchKeys.h"

namespace fenwarden {
namespace {

using Outcome = SiteProbe::Outcome;

using namespace sitewatch;

std::optional<std::string> nameOf(const MeasuringSiteWatch::Interface& interface) {
    if (!interface) return std::nullopt;
    return interface->name;
}

// A value that arrives once, handed to whoever waits for it, before or after.
class Later {
public:
    // Storing the value and taking the waiter under one lock means that whichever of `set` and
    // `then` comes second delivers the value, once. The waiter runs after the lock is released.
    void set(std::optional<std::string> value) {
        std::function<void(std::optional<std::string>)> waiting;
        {
            std::lock_guard guard(lock);
            arrived = value;
            waiting = std::move(waiter);
        }
        if (waiting) waiting(std::move(value));
    }
    void then(std::function<void(std::optional<std::string>)> use) {
        std::optional<std::optional<std::string>> known;
        {
            std::lock_guard guard(lock);
            if (!arrived) {
                waiter = std::move(use);
                return;
            }
            known = arrived;
        }
        use(*known);
    }

private:
    std::mutex lock;
    // The outer optional says whether a value has come, the inner one whether it holds an address.
    // A failed request thus counts as arrived and doesn't leave the waiter hanging.
    std::optional<std::optional<std::string>> arrived;
    std::function<void(std::optional<std::string>)> waiter;
};

}  // namespace

// The working values of one site measurement.
struct MeasuringSiteWatch::Measurement {
    SiteInput input;
    bool throughTunnel = false;
    // Taken once the interface is found; none when it was not.
    std::optional<platform::Date> start;
    double serviceTime = 0;
    bool skipTrace = false;
    Outcome::Kind firstKind = Outcome::Kind::noAnswer;
    std::optional<std::string> address;
    // Set only when the address came from the server fallback and not from the echo or trace
    // requests; stored with the result.
    bool byServer = false;
    // The server task's answer; none on the light path.
    std::shared_ptr<Later> server;
};

// The first stage's decision between the service part and the trace part:
// the first decisive part wins and later parts are dropped.
class MeasuringSiteWatch::PartRace {
public:
    using Decided = std::function<void(Outcome, TraceState)>;
    PartRace(bool withTrace, Decided decided) : withTrace(withTrace), decided(std::move(decided)) {}

    void put(const Part& part) {
        Decided done;
        Outcome result;
        TraceState state;
        {
            std::lock_guard guard(lock);
            if (!decided) return;
            std::optional<Outcome> decision = partLocked(part);
            if (!decision) return;
            done = std::move(decided);
            // An empty `decided` marks the race as over. It is cleared explicitly because a
            // moved-from std::function has no specified state.
            decided = nullptr;
            result = *decision;
            state = trace;
        }
        done(result, state);
    }

private:
    // A definite service outcome or a trace address wins at once. Anything weaker waits for the
    // other part: an indefinite service outcome at 1 s is held, and a trace at 2 s then either
    // wins with its address or, without one, releases the held outcome. An empty trace that comes
    // first leaves `service` unset, so the race stays open.
    std::optional<Outcome> partLocked(const Part& part) {
        if (part.kind == Part::Kind::service) {
            service = part.outcome;
            if (part.outcome.isDefinite()) return part.outcome;
            if (trace.received) return trace.address ? Outcome::siteTrace(*trace.address) : part.outcome;
            return withTrace ? std::nullopt : std::optional<Outcome>(part.outcome);
        }
        trace = TraceState{true, part.trace};
        if (part.trace) return Outcome::siteTrace(*part.trace);
        return service;
    }

    std::mutex lock;
    const bool withTrace;
    Decided decided;
    std::optional<Outcome> service;
    TraceState trace;
};

void MeasuringSiteWatch::measureSite(SiteInput input) {
    auto measurement = std::make_shared<Measurement>();
    measurement->input = std::move(input);
    const SiteInput& in = measurement->input;
    measurement->throughTunnel = !in.interface;
    // Without an interface to bind to, the request follows the default route, so it measures this
    // tunnel only if that route is the tunnel. Otherwise another path's exit would be stored under
    // this key; the measurement ends without an address instead.
    if (!in.interface && neighbours->defaultRoute(false) != in.tunnel) {
        neighbours->log().log("site watch: %{public}s not found among the interfaces", in.tunnel);
        finishSite(measurement);
        return;
    }
    measurement->start = now();
    {
        std::lock_guard guard(lock);
        measurement->skipTrace = tables.noTrace.contains(in.site.host);
    }
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    auto decide = [weak, measurement](Outcome outcome, TraceState trace) {
        if (auto watch = weak.lock()) watch->decideFirstStage(measurement, std::move(outcome), std::move(trace));
    };
    // The light path: only a routine check, not after a network change and with no failures so
    // far. It passes an empty trace state, so the next step knows that no trace was asked yet.
    if (in.routine && !in.afterChange && in.failures == 0) {
        auto probe = neighbours;
        std::string host = in.site.host;
        auto interface = nameOf(in.interface);
        bool throughTunnel = measurement->throughTunnel;
        SiteProbe::CandidateBody body = [probe, host, interface, throughTunnel](const std::vector<Echo>& echoes,
                                                                                OutcomeCompletion done) {
            probe->measure(host, echoes, interface, throughTunnel, std::move(done));
        };
        neighbours->firstAnswer(in.candidates, 0, body,
                                [decide](Outcome outcome) { decide(std::move(outcome), TraceState{}); });
        return;
    }
    // The full path asks for the server's exit alongside the first stage, so a fallback needn't
    // start from nothing. The holder must exist before both calls: a cached exit arrives before
    // serverExit returns, and the first stage's decision looks for it.
    measurement->server = std::make_shared<Later>();
    serverExit(in.tunnel, in.interface, measurement->throughTunnel,
               [server = measurement->server](std::optional<std::string> ip) { server->set(std::move(ip)); });
    measureParts(in.site.host, in.interface, measurement->throughTunnel, in.candidates, !measurement->skipTrace,
                 decide);
}

void MeasuringSiteWatch::measureParts(const std::string& host, const Interface& interface, bool throughTunnel,
                                      std::vector<std::vector<Echo>> candidates, bool withTrace,
                                      std::function<void(Outcome, TraceState)> completion) {
    auto race = std::make_shared<PartRace>(withTrace, std::move(completion));
    auto probe = neighbours;
    auto name = nameOf(interface);
    SiteProbe::CandidateBody body = [probe, host, name, throughTunnel](const std::vector<Echo>& echoes,
                                                                       OutcomeCompletion done) {
        probe->measure(host, echoes, name, throughTunnel, std::move(done));
    };
    neighbours->firstAnswer(std::move(candidates), 0, body, [race](Outcome outcome) {
        race->put(Part{Part::Kind::service, std::move(outcome), std::nullopt});
    });
    // The race was given the same flag. If it expected a trace that is never requested, an
    // indefinite service outcome would wait for good.
    if (!withTrace) return;
    neighbours->siteTrace(host, name, throughTunnel, [race](std::optional<std::string> address) {
        race->put(Part{Part::Kind::trace, Outcome::noAnswer(), std::move(address)});
    });
}

void MeasuringSiteWatch::decideFirstStage(std::shared_ptr<Measurement> measurement, Outcome outcome,
                                          TraceState trace) {
    measurement->serviceTime = now().secondsSince(*measurement->start);
    measurement->firstKind = outcome.kind;
    const SiteInput& in = measurement->input;
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    // Builds the handler for a trace answer. With `noteMissing`, a host that gave no address is
    // remembered in `noTrace`, and later measurements leave the trace out of their first stage.
    auto traced = [weak, measurement](bool noteMissing) {
        return [weak, measurement, noteMissing](std::optional<std::string> address) {
            auto watch = weak.lock();
            if (!watch) return;
            measurement->address = std::move(address);
            if (noteMissing && !measurement->address) {
                std::lock_guard guard(watch->lock);
                watch->tables.noTrace.insert(measurement->input.site.host);
            }
            watch->serverStep(measurement);
        };
    };
    auto askTrace = [&](bool noteMissing) {
        neighbours->siteTrace(in.site.host, nameOf(in.interface), measurement->throughTunnel, traced(noteMissing));
    };
    switch (outcome.kind) {
        case Outcome::Kind::echo:
        case Outcome::Kind::siteTrace:
            measurement->address = outcome.address;
            break;
        case Outcome::Kind::rewritten:
            if (measurement->skipTrace) break;
            // A trace that already came back in the first stage is used as it is and not requested
            // a second time.
            if (trace.received) {
                traced(true)(trace.address);
            } else {
                askTrace(true);
            }
            return;
        case Outcome::Kind::noAnswer:
            if (trace.received) {
                measurement->address = trace.address;
            } else if (neighbours->ownProbeCarried(*measurement->start)) {
                askTrace(false);
                return;
            }
            break;
    }
    serverStep(measurement);
}

void MeasuringSiteWatch::serverStep(std::shared_ptr<Measurement> measurement) {
    if (measurement->address) {
        finishSite(measurement);
        return;
    }
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    auto use = [weak, measurement](std::optional<std::string> ip) {
        auto watch = weak.lock();
        if (!watch) return;
        measurement->address = std::move(ip);
        measurement->byServer = measurement->address.has_value();
        watch->finishSite(measurement);
    };
    if (measurement->server) {
        measurement->server->then(use);
    } else {
        serverExit(measurement->input.tunnel, measurement->input.interface, measurement->throughTunnel, use);
    }
}

// Reuses a tunnel's server exit within the same epoch for less than 30 s: one stored at 100 s
// serves a question at 129 s, but not at 130 s. In that case `completion` runs before this
// function returns.
void MeasuringSiteWatch::serverExit(const std::string& tunnel, const Interface& interface, bool throughTunnel,
                                    AddressCompletion completion) {
    platform::Date asked = now();
    std::optional<std::string> cached;
    int64_t noted = 0;
    {
        std::lock_guard guard(lock);
        auto entry = tables.serverExits.find(tunnel);
        if (entry != tables.serverExits.end() && entry->second.epoch == tables.epoch &&
            asked.secondsSince(entry->second.at) < serverExitReuse)
            cached = entry->second.ip;
    }
    if (cached) {
        completion(cached);
        return;
    }
    {
        std::lock_guard guard(lock);
        noted = tables.epoch;
    }
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    neighbours->traceHostExit(nameOf(interface), throughTunnel,
                              [weak, tunnel, noted, completion](std::optional<std::string> ip) {
                                  auto watch = weak.lock();
                                  if (watch && ip) {
                                      std::lock_guard guard(watch->lock);
                                      // An address asked for before a network change describes the
                                      // old networks, so it isn't cached. The caller still
                                      // receives it and checks its own epoch when storing.
                                      if (watch->tables.epoch == noted)
                                          watch->tables.serverExits[tunnel] = ServerExit{*ip, now(), noted};
                                  }
                                  completion(std::move(ip));
                              });
}

void MeasuringSiteWatch::finishSite(std::shared_ptr<Measurement> measurement) {
    const SiteInput& in = measurement->input;
    if (measurement->start) {
        char times[96];
        std::snprintf(times, sizeof times, "%.1f s (the service %.1f s)",
                      now().secondsSince(*measurement->start), measurement->serviceTime);
        neighbours->log().log("site watch: exit through %{public}s: %{public}s%{public}s%{public}s, %{public}s",
                              in.tunnel, kindText(measurement->firstKind),
                              measurement->byServer ? ", the server's exit" : "",
                              measurement->address ? "" : ", not found", std::string(times));
    }
    int failures = 0;
    {
        std::lock_guard guard(lock);
        // The result is stored before waiters wake, so they find it in the tables. The lock is
        // released first, as the calls that follow take it themselves.
        failures = storeSiteLocked(in.key, in.epoch, measurement->address, measurement->byServer);
    }
    if (failures > 0) scheduleRetry(failures);
    wakeWaiters();
    if (in.completion) in.completion();
}

// Returns the number of failures to plan a retry for, or 0 when none is due. The country look-up
// runs with the lock held, so it must not call back into the watch.
int MeasuringSiteWatch::storeSiteLocked(const std::string& key, int64_t epoch, const std::optional<std::string>& ip,
                                        bool byServer) {
    auto running = tables.inFlight.find(key);
    // A result from epoch 7 may arrive when epoch 8 has already claimed the key; comparing the
    // epochs leaves the newer claim in place.
    if (running != tables.inFlight.end() && running->second == epoch) tables.inFlight.erase(running);
    if (epoch != tables.epoch) return 0;
    platform::Date at = now();
    if (ip) {
        auto country = neighbours->country(*ip);
        tables.exits[key] = Measure{ip, country, epoch, at, 0, byServer};
        if (country) tables.trails[key].add(*country, at);
        return 0;
    }
    auto existing = tables.exits.find(key);
    // An address found earlier in this epoch survives a failed repeat, and 0 is returned. Without
    // one the count rises 1, 2, 3 with each failure, while an entry from an older epoch is dropped
    // and counting restarts at 1.
    Measure measure = existing != tables.exits.end() && existing->second.epoch == epoch ? existing->second
                                                                                        : Measure{{}, {}, epoch};
    if (!measure.ip) ++measure.failures;
    measure.at = at;
    tables.exits[key] = measure;
    return measure.ip ? 0 : measure.failures;
}

}  // namespace fenwarden
