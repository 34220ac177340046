/*
 * Finds the address a site sees the user from and hands it on, located, as an AddressState through
 * a callback. checkSite picks the way and may measure twice; measureSite sends the work to the
 * filter or to measureOwn, where a trace and an echo probe share an OwnProbe. When the probe finds
 * its answer rewritten, the address comes from TunnelExit, which makes one lookup serve all who
 * hold the same object.
 */
#include "Fenwarden/ExternalIP/SiteMeasurement.h"

namespace fenwarden {

// The first address learned stays, and exit prefers it to a looked-up one. Callers already waiting
// are not woken; they get the lookup's answer.
void TunnelExit::learn(const std::string& address) {
    std::lock_guard guard(mutex);
    if (!known) known = address;
}

// Answers at once when an address is known or the lookup is over, else queues the caller. A failed
// lookup counts as over: looked then holds an empty address, which is handed out without another
// try.
void TunnelExit::exit(bool throughTunnel, AddressAnswer done) {
    std::unique_lock guard(mutex);
    std::optional<std::string> ready = known ? known : looked.value_or(std::nullopt);
    if (known || looked) {
        // The callback runs unlocked, because it may come back to this object and the mutex is not
        // recursive.
        guard.unlock();
        done(std::move(ready));
        return;
    }
    waiting.push_back(std::move(done));
    // Only the first caller in the queue starts the lookup, so its throughTunnel holds for
    // everyone waiting.
    if (std::exchange(started, true)) return;
    guard.unlock();
    lookup(throughTunnel, [self = shared_from_this()](std::optional<std::string> address) {
        self->answer(std::move(address));
    });
}

void TunnelExit::answer(std::optional<std::string> address) {
    std::vector<AddressAnswer> waiters;
    {
        std::lock_guard guard(mutex);
        // The result is stored and the queue taken under one lock, so a caller arriving meanwhile
        // is either in the queue taken or sees looked; none is left waiting.
        looked = address;
        waiters.swap(waiting);
    }
    for (auto& waiter : waiters) waiter(address);
}

namespace {

AddressState found(const SiteProbes& probes, const std::string& address, bool byServer = false) {
    IPInfo info = probes.locate(address);
    info.ip = address;
    info.byServer = byServer ? std::optional<bool>(true) : std::nullopt;
    // A measurement yields one address, so a list of countries is not carried along.
    info.countries.reset();
    return AddressState::found(std::move(info));
}

// The trace and the echo probe run together. The trace's address ends the
// measurement at once and cancels the probe; else the probe's outcome decides.
struct OwnProbe {
    std::mutex mutex;
    bool traceFailed = false;
    // Set when the probe ends while the trace is still undecided or has failed.
    std::optional<SiteProbe::Outcome> outcome{};
    // Set under the mutex by whichever callback is to answer, so that done is called by one of
    // them only.
    bool decided = false;
    platform::CancelToken cancel;
};

void decideByProbe(const SiteProbes& probes, SiteProbe::Outcome outcome, bool throughTunnel,
                   const std::shared_ptr<TunnelExit>& exit, const std::function<void(AddressState)>& done) {
    using Kind = SiteProbe::Outcome::Kind;
    switch (outcome.kind) {
    case Kind::echo:
        return done(found(probes, outcome.address));
    case Kind::siteTrace:
        // Kept for other sites that share this exit: one whose answer is rewritten later then
        // needs no lookup.
        exit->learn(outcome.address);
        return done(found(probes, outcome.address));
    case Kind::rewritten:
        return exit->exit(throughTunnel, [probes, done](std::optional<std::string> address) {
            done(address ? found(probes, *address, true) : AddressState::failed());
        });
    case Kind::noAnswer:
        return done(AddressState::failed());
    }
}

void measureOwn(const SiteProbes& probes, const std::string& host, bool throughTunnel, const std::string& echo,
                const std::shared_ptr<TunnelExit>& exit, std::function<void(AddressState)> done) {
    auto own = std::make_shared<OwnProbe>();
    probes.trace(host, [probes, own, throughTunnel, exit, done](std::optional<std::string> address) {
        std::optional<SiteProbe::Outcome> outcome;
        {
            std::lock_guard guard(own->mutex);
            own->traceFailed = !address;
            // The probe is still running; its callback will see traceFailed and decide.
            if (!address && !own->outcome) return;
            own->decided = true;
            outcome = own->outcome;
        }
        if (!address) return decideByProbe(probes, std::move(*outcome), throughTunnel, exit, done);
        // decided is already set, so an outcome that still arrives is dropped.
        own->cancel.cancel();
        done(found(probes, *address));
    });
    std::optional<std::string> preferring = echo == "auto" ? std::nullopt : std::optional<std::string>(echo);
    probes.probe(host, Echo::list(preferring), throughTunnel, own->cancel,
                 [probes, own, throughTunnel, exit, done](SiteProbe::Outcome outcome) {
                     {
                         std::lock_guard guard(own->mutex);
                         if (own->decided) return;
                         own->outcome = outcome;
                         // The trace is still running and has precedence. If it fails, its
                         // callback takes the stored outcome; if it succeeds, its address wins
                         // over the echo's.
                         if (!own->traceFailed) return;
                         own->decided = true;
                     }
                     decideByProbe(probes, std::move(outcome), throughTunnel, exit, done);
                 });
}

}  // namespace

void measureSite(const SiteProbes& probes, const std::string& host, WayRules::Way way, const std::string& echo,
                 const std::shared_ptr<TunnelExit>& exit, std::function<void(AddressState)> done) {
    switch (way) {
    case WayRules::Way::usual:
        return measureOwn(probes, host, false, echo, exit, std::move(done));
    case WayRules::Way::throughTunnel:
        return measureOwn(probes, host, true, echo, exit, std::move(done));
    case WayRules::Way::byFilter:
        return probes.byFilter(host, echo, [probes, done](std::optional<std::string> address) {
            done(address ? found(probes, *address) : AddressState::failed());
        });
    case WayRules::Way::unavailable:
        return done(AddressState::unavailable());
    }
}

// An address that differs from the previous one is measured once more before it is reported. With
// previous A and a first result B, the second result stands whatever it is: A, B, another address
// or a failure. There is no third round, since the second measurement goes straight to answer.
void checkSite(const SiteProbes& probes, const Site& site, const std::optional<WayRules>& rules,
               const std::string& echo, const std::shared_ptr<TunnelExit>& exit,
               const std::optional<std::string>& previous,
               std::function<void(std::pair<platform::UUID, AddressState>)> done) {
    WayRules::Way way = rules ? rules->way(site.host) : WayRules::Way::usual;
    // The id is copied, as is the host below, because the answer may come after the caller's site
    // is gone.
    auto answer = [id = site.id, done](AddressState state) { done({id, std::move(state)}); };
    measureSite(probes, site.host, way, echo, exit,
                [probes, host = site.host, way, echo, exit, previous, answer](AddressState state) {
                    const IPInfo* info = state.info();
                    if (info && previous && info->ip != *previous)
                        return measureSite(probes, host, way, echo, exit, answer);
                    answer(std::move(state));
                });
}

}  // namespace fenwarden
