/*
 * Decides when the watch measures its own address and the exits of its sites, and keeps
 * overlapping runs apart. A change queues the sites that have a tunnel, periodic passes queue
 * recently used ones, and retries start failed sites directly; runAhead feeds the queue to
 * startSite within a fixed number of slots. The shared state is `tables`, guarded by `lock`:
 * methods ending in Locked expect the caller to hold it, and measurements and look-ups start after
 * it is let go. Claims and results carry the epoch in which they began, so older ones neither
 * block new work nor count.
 */
#include <algorithm>
#include <cmath>
#include <mutex>

#include "FilterExtension/SiteWatch/MeasuringSiteWatch.h"
#include "FilterExtension/SiteWatch/SiteWatchKeys.h"

namespace fenwarden {
namespace {

using Site = SiteWatchSettings::Site;

using namespace sitewatch;

// A host with no entry counts as unused, and the limit itself is already too old: with `within` at
// 600, a use 599 seconds ago passes and one 600 seconds ago does not.
bool usedRecently(const std::map<std::string, platform::Date>& used, const std::string& host, platform::Date at,
                  double within) {
    auto entry = used.find(host);
    return entry != used.end() && at.secondsSince(entry->second) < within;
}

}  // namespace

// Asks the echo services of one list in order, past the tunnels, until one
// gives an address.
struct MeasuringSiteWatch::EchoChain : std::enable_shared_from_this<EchoChain> {
    EchoChain(std::shared_ptr<Neighbours> probe, std::optional<std::string> interface, std::vector<Echo> echoes,
              OutcomeCompletion done)
        : probe(std::move(probe)), interface(std::move(interface)), echoes(std::move(echoes)), done(std::move(done)) {}

    // The answer for one index asks the next, so a chain has one question open at a time. Running
    // off the end, which an empty list does at once, reports no answer.
    void ask(size_t i) {
        if (i >= echoes.size()) {
            done(SiteProbe::Outcome::noAnswer());
            return;
        }
        // The pointer in the callback keeps the chain alive between answers, since
        // measureOwnAddress drops its own as soon as ask(0) returns. shared_from_this works only
        // on a chain that a shared_ptr owns.
        probe->secureEcho(echoes[i], interface, [self = shared_from_this(), i](SiteProbe::Outcome outcome) {
            self->probe->log().log("site watch: own address by %{public}s: %{public}s", self->echoes[i].name,
                                   kindText(outcome.kind));
            if (outcome.kind == SiteProbe::Outcome::Kind::echo) {
                self->done(outcome);
            } else {
                self->ask(i + 1);
            }
        });
    }

    const std::shared_ptr<Neighbours> probe;
    const std::optional<std::string> interface;
    const std::vector<Echo> echoes;
    const OutcomeCompletion done;
};

// The cap applies before the factor, so a factor of 1.2 can take the delay a fifth past retryCap.
// With factor 1 and below the cap, failures 1, 2, 3 and 4 give 1, 2, 4 and 8; 0 counts as 1.
double MeasuringSiteWatch::retryDelay(int failures, double factor) {
    return std::min(std::pow(2.0, std::max(failures - 1, 0)), retryCap) * factor;
}

// Each inner list is one candidate. A setting that names one of the two services tested here
// yields that list alone, whatever `all` says; otherwise `all` gives the whole table as one list,
// and without it the first service stands alone. An empty table comes back as one empty list,
// because front() on it would be undefined.
std::vector<std::vector<Echo>> MeasuringSiteWatch::echoCandidates(bool all) {
    std::optional<std::string> echo;
    {
        std::lock_guard guard(lock);
        echo = settings.echo;
    }
    if (echo == "amazon" || echo == "dyn") return {Echo::list(echo)};
    const auto& table = Echo::table();
    if (all || table.empty()) return {table};
    return {{table.front()}};
}

// The own address

void MeasuringSiteWatch::startOwnMeasurement() {
    int64_t epoch = 0;
    {
        std::lock_guard guard(lock);
        // A run of an earlier epoch does not count as running, since storeOwnLocked will drop its
        // answer. Check and mark share one lock, so two callers cannot both start.
        if (tables.ownInFlight == tables.epoch) return;
        tables.ownInFlight = tables.epoch;
        epoch = tables.epoch;
    }
    std::vector<std::vector<Echo>> candidates;
    // Splits the lists into candidates of one service each, so that firstAnswer gets them as
    // rivals and not as one chain asked in turn: {{A, B, C}} becomes {{A}, {B}, {C}}.
    for (const auto& list : echoCandidates(true))
        for (const Echo& echo : list) candidates.push_back({echo});
    measureOwnAddress(std::move(candidates), epoch);
}

void MeasuringSiteWatch::measureOwnAddress(std::vector<std::vector<Echo>> candidates, int64_t epoch) {
    // The callbacks hold the watch weakly, so a measurement under way does not keep it alive, and
    // an answer that comes after its end is dropped.
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    neighbours->firstRealNetwork(realNetworkWait, [weak, candidates, epoch](std::optional<std::string> interface) {
        auto watch = weak.lock();
        if (!watch) return;
        auto probe = watch->neighbours;
        SiteProbe::CandidateBody body = [probe, interface](const std::vector<Echo>& echoes,
                                                           std::function<void(SiteProbe::Outcome)> done) {
            std::make_shared<EchoChain>(probe, interface, echoes, std::move(done))->ask(0);
        };
        probe->firstAnswer(candidates, ownStagger, body, [weak, epoch](SiteProbe::Outcome outcome) {
            auto watch = weak.lock();
            if (!watch) return;
            std::optional<std::string> ip;
            if (outcome.kind == SiteProbe::Outcome::Kind::echo) ip = outcome.address;
            std::optional<int> retryFailures;
            {
                std::lock_guard guard(watch->lock);
                // The failure count is read under the lock, but scheduleRetry and wakeWaiters run
                // after it because they lock for themselves.
                if (watch->storeOwnLocked(epoch, ip)) retryFailures = watch->tables.own ? watch->tables.own->failures : 1;
            }
            if (retryFailures) watch->scheduleRetry(*retryFailures);
            watch->wakeWaiters();
        });
    });
}

// Returns whether a retry is needed: true for a failure of the current epoch, false for a success
// or an answer of an older epoch.
bool MeasuringSiteWatch::storeOwnLocked(int64_t epoch, const std::optional<std::string>& ip) {
    // Clears just its own mark. If epoch 5 has started by the time epoch 4 answers, the mark says
    // 5 and stays, and the answer is dropped on the next line.
    if (tables.ownInFlight == epoch) tables.ownInFlight.reset();
    if (epoch != tables.epoch) return false;
    if (ip) {
        tables.own = Measure{ip, neighbours->country(*ip), epoch, now(), 0, false};
        return false;
    }
    // A failure keeps the address already known in this epoch and raises the count; a measure of
    // another epoch is replaced by an empty one.
    Measure measure = tables.own && tables.own->epoch == epoch ? *tables.own : Measure{{}, {}, epoch};
    ++measure.failures;
    measure.at = now();
    tables.own = measure;
    return true;
}

// Site measurements

std::optional<std::pair<int64_t, MeasuringSiteWatch::Interface>> MeasuringSiteWatch::claimLocked(
    const std::string& key, const std::string& tunnel) {
    // The claim is refused while the same key is being measured in this epoch, and a claim left
    // from an older one is overwritten. A tunnel that the path monitor has not reported yields an
    // empty Interface, not a refusal.
    auto running = tables.inFlight.find(key);
    if (running != tables.inFlight.end() && running->second == tables.epoch) return std::nullopt;
    tables.inFlight[key] = tables.epoch;
    auto interface = tables.interfaces.find(tunnel);
    return std::pair{tables.epoch,
                     interface == tables.interfaces.end() ? Interface{} : Interface{interface->second}};
}

// Failures of an earlier epoch read as 0, so a site starts afresh when the epoch changes.
int MeasuringSiteWatch::failuresLocked(const std::string& key, int64_t epoch) const {
    auto measure = tables.exits.find(key);
    return measure != tables.exits.end() && measure->second.epoch == epoch ? measure->second.failures : 0;
}

// False means that this site and tunnel are already being measured. The completion is then not
// called, so a caller that counts on it must do that work itself, as runAhead does.
bool MeasuringSiteWatch::startSite(const Site& site, const std::string& tunnel, bool routine, bool afterChange,
                                   bool allAlways, std::function<void()> completion) {
    SiteInput input{site, tunnel, {}, exitKey(site.host, tunnel), 0, 0, {}, routine, afterChange, std::move(completion)};
    {
        std::lock_guard guard(lock);
        auto claim = claimLocked(input.key, tunnel);
        if (!claim) return false;
        std::tie(input.epoch, input.interface) = *claim;
    }
    {
        std::lock_guard guard(lock);
        input.failures = failuresLocked(input.key, input.epoch);
    }
    // A site that has failed in this epoch gets the whole table instead of its first service,
    // unless the setting names one.
    input.candidates = echoCandidates(allAlways || input.failures > 0);
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    platform::DispatchQueue::global().async([weak, input = std::move(input)] {
        if (auto watch = weak.lock()) watch->measureSite(input);
    });
    return true;
}

// The queue ahead of flows

void MeasuringSiteWatch::enqueueAheadLocked(const std::vector<Ahead>& items, bool replacing) {
    if (replacing) tables.aheadQueue.clear();
    for (const Ahead& item : items) {
        // The test reads the queue as it grows, so pairs repeated within `items` are caught too.
        // An item already waiting keeps its place and its own afterChange value.
        bool queued = std::any_of(tables.aheadQueue.begin(), tables.aheadQueue.end(), [&](const Ahead& other) {
            return other.site.host == item.site.host && other.tunnel == item.tunnel;
        });
        if (!queued) tables.aheadQueue.push_back(item);
    }
}

std::vector<MeasuringSiteWatch::Ahead> MeasuringSiteWatch::takeAheadLocked() {
    std::vector<Ahead> taken;
    while (tables.aheadRunning < aheadLimit && !tables.aheadQueue.empty()) {
        Ahead item = std::move(tables.aheadQueue.front());
        tables.aheadQueue.erase(tables.aheadQueue.begin());
        // A host that has left byName while it waited is dropped without taking a slot.
        if (!tables.byName.contains(item.site.host)) continue;
        // The slot is counted under the same lock as the limit check, so callers running at once
        // cannot together exceed aheadLimit.
        ++tables.aheadRunning;
        taken.push_back(std::move(item));
    }
    return taken;
}

void MeasuringSiteWatch::runAhead() {
    std::vector<Ahead> taken;
    {
        std::lock_guard guard(lock);
        taken = takeAheadLocked();
    }
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    for (const Ahead& item : taken) {
        // Every slot taken must come back once: through this closure, handed over as the
        // completion, or directly below when startSite refuses the item. A slot not returned would
        // leave less room for the rest of the queue.
        auto finished = [weak] {
            if (auto watch = weak.lock()) watch->aheadFinished();
        };
        if (!startSite(item.site, item.tunnel, !item.afterChange, item.afterChange, item.afterChange, finished))
            aheadFinished();
    }
}

void MeasuringSiteWatch::aheadFinished() {
    {
        std::lock_guard guard(lock);
        --tables.aheadRunning;
    }
    runAhead();
}

void MeasuringSiteWatch::measureAfterChange(const std::vector<std::pair<Site, std::optional<std::string>>>& sites) {
    startOwnMeasurement();
    std::optional<std::string> routeTunnel = neighbours->defaultRoute(true);
    if (routeTunnel && !neighbours->isTunnel(*routeTunnel)) routeTunnel.reset();
    std::vector<Ahead> items;
    for (const auto& [site, tunnel] : sites) {
        // A default route through a tunnel outranks the tunnel noted for the site. With the
        // default on utun4 and the site noted on utun2, utun4 is measured; with no tunnel as
        // default it stays utun2, and a site with neither is left out.
        auto chosen = routeTunnel ? routeTunnel : tunnel;
        if (chosen) items.push_back({site, *chosen, true});
    }
    {
        std::lock_guard guard(lock);
        // Replaces what still waits, since those items were planned before the change.
        enqueueAheadLocked(items, true);
    }
    runAhead();
}

// Periodic passes and retries

void MeasuringSiteWatch::schedulePeriodicLocked() {
    if (tables.planned) return;
    // The item forgets itself first; otherwise the call at its end would find `planned` still set
    // and plan nothing.
    tables.planned = weakItem([](MeasuringSiteWatch& watch) {
        {
            std::lock_guard guard(watch.lock);
            watch.tables.planned.reset();
        }
        // With no recently used site the chain of passes ends here, until schedulePeriodicLocked
        // is called again.
        if (!watch.periodicPass()) return;
        std::lock_guard guard(watch.lock);
        watch.schedulePeriodicLocked();
    });
    queue.asyncAfter(periodicDelay + neighbours->uniform(-periodicJitter, periodicJitter), *tables.planned);
}

bool MeasuringSiteWatch::periodicPass() {
    platform::Date at = now();
    std::vector<std::pair<Site, std::optional<std::string>>> due;
    bool ownDue = false;
    {
        std::lock_guard guard(lock);
        for (const Site& site : settings.sites) {
            if (!usedRecently(tables.used, site.host, at, recentUse)) continue;
            auto tunnel = tables.tunnelOf.find(site.host);
            due.emplace_back(site, tunnel == tables.tunnelOf.end() ? std::nullopt
                                                                   : std::optional<std::string>(tunnel->second));
        }
        const auto& own = tables.own;
        ownDue = !own || own->epoch != tables.epoch || !own->ip;
    }
    if (due.empty()) return false;
    if (ownDue) startOwnMeasurement();
    std::vector<Ahead> items;
    // Sites whose tunnel is unknown or no longer a tunnel are not queued, yet they count in `due`
    // and so keep the passes going.
    for (const auto& [site, tunnel] : due)
        if (tunnel && neighbours->isTunnel(*tunnel)) items.push_back({site, *tunnel, false});
    {
        std::lock_guard guard(lock);
        enqueueAheadLocked(items, false);
    }
    runAhead();
    return true;
}

void MeasuringSiteWatch::scheduleRetry(int failures) {
    double delay = retryDelay(failures, neighbours->uniform(0.8, 1.2));
    std::lock_guard guard(lock);
    armRetryLocked(delay);
}

// One retry waits at a time: a newer one replaces the older, even if the older would have run
// sooner.
void MeasuringSiteWatch::armRetryLocked(double delay) {
    if (tables.retry) tables.retry->cancel();
    tables.retry = weakItem([](MeasuringSiteWatch& watch) { watch.retryPass(); });
    queue.asyncAfter(delay, *tables.retry);
}

// Picks recently used sites whose measure of this epoch has no address; a site with no measure yet
// is passed over. The picked ones go straight to startSite, outside the queue and its slot limit.
void MeasuringSiteWatch::retryPass() {
    platform::Date at = now();
    std::vector<std::pair<Site, std::string>> candidates;
    bool ownDue = false;
    {
        std::lock_guard guard(lock);
        bool anyUsed = false;
        for (const Site& site : settings.sites) {
            if (!usedRecently(tables.used, site.host, at, recentUse)) continue;
            anyUsed = true;
            auto tunnel = tables.tunnelOf.find(site.host);
            if (tunnel == tables.tunnelOf.end()) continue;
            auto measure = tables.exits.find(exitKey(site.host, tunnel->second));
            if (measure != tables.exits.end() && measure->second.epoch == tables.epoch && !measure->second.ip)
                candidates.emplace_back(site, tunnel->second);
        }
        const auto& own = tables.own;
        ownDue = anyUsed && (!own || own->epoch != tables.epoch || !own->ip);
    }
    if (ownDue) startOwnMeasurement();
    for (const auto& [site, tunnel] : candidates)
        if (neighbours->isTunnel(tunnel)) startSite(site, tunnel, false, true, true, nullptr);
}

void MeasuringSiteWatch::cancelPassesLocked() {
    if (tables.retry) tables.retry->cancel();
    if (tables.planned) tables.planned->cancel();
    // The resets matter as much as the cancelling: schedulePeriodicLocked does nothing while
    // `planned` is set.
    tables.retry.reset();
    tables.planned.reset();
}

// Waiters

void MeasuringSiteWatch::wakeWaiters() {
    std::vector<std::function<void()>> settled;
    {
        std::lock_guard guard(lock);
        settled = settledWaitersLocked();
    }
    // The closures run without the lock, so that one of them may call back into the watch.
    for (auto& closure : settled) closure();
}

std::vector<std::function<void()>> MeasuringSiteWatch::settledWaitersLocked() {
    std::vector<std::function<void()>> settled;
    // Nobody is let go while the own address is being measured in this epoch. After that a site's
    // waiters go once no key of its host, on whatever tunnel, is in flight in this epoch.
    if (tables.ownInFlight == tables.epoch) return settled;
    for (auto site = tables.waiters.begin(); site != tables.waiters.end();) {
        bool measured = std::any_of(tables.inFlight.begin(), tables.inFlight.end(), [&](const auto& entry) {
            return entry.second == tables.epoch && hostOfKey(entry.first) == site->first;
        });
        if (measured) {
            ++site;
            continue;
        }
        for (auto& [id, closure] : site->second) settled.push_back(std::move(closure));
        site = tables.waiters.erase(site);
    }
    return settled;
}

// Look-ups of the watched names

void MeasuringSiteWatch::lookUpNames() {
    std::vector<std::string> names;
    {
        std::lock_guard guard(lock);
        names = planLookUpsLocked();
    }
    if (names.empty()) return;
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    platform::DispatchQueue::global().async([weak, names] {
        if (auto watch = weak.lock()) watch->lookUp(names);
    });
}

std::vector<std::string> MeasuringSiteWatch::planLookUpsLocked() {
    if (tables.lookUpPlanned) tables.lookUpPlanned->cancel();
    tables.lookUpPlanned.reset();
    if (settings.sites.empty()) return {};
    // The next round is planned even while one is running, so the cycle goes on; `lookingUp` then
    // just prevents a second round beside the first. With no sites the cycle ends.
    tables.lookUpPlanned = weakItem([](MeasuringSiteWatch& watch) { watch.lookUpNames(); });
    queue.asyncAfter(lookUpPeriod, *tables.lookUpPlanned);
    if (tables.lookingUp) return {};
    tables.lookingUp = true;
    std::set<std::string> names;
    for (const Site& site : settings.sites) {
        names.insert(site.host);
        names.insert("www." + site.host);
        names.insert(site.related.begin(), site.related.end());
    }
    return {names.begin(), names.end()};
}

void MeasuringSiteWatch::lookUp(const std::vector<std::string>& names) {
    long addresses = 0;
    for (const std::string& name : names) {
        // Resolving runs without the lock, so slow answers do not hold up the rest of the watch.
        auto found = neighbours->resolve(name);
        if (found.empty()) continue;
        neighbours->remember(found, name);
        addresses += static_cast<long>(found.size());
    }
    {
        std::lock_guard guard(lock);
        tables.lookingUp = false;
    }
    neighbours->log().debug("site watch: %{public}ld addresses of %{public}ld names", addresses,
                            static_cast<long>(names.size()));
}

// The path monitor

void MeasuringSiteWatch::startMonitorLocked() {
    if (tables.monitor) return;
    tables.monitor = std::make_unique<platform::NWPathMonitor>(neighbours->paths(), std::nullopt,
                                                               std::vector<platform::NWInterface::InterfaceType>{});
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    // The handler is set before start so that the first path is not missed, and it holds the watch
    // weakly because the watch owns the monitor.
    tables.monitor->pathUpdateHandler = [weak](const platform::NWPath& path) {
        if (auto watch = weak.lock()) watch->pathChanged(path);
    };
    tables.monitor->start(queue);
}

void MeasuringSiteWatch::pathChanged(const platform::NWPath& path) {
    std::map<std::string, platform::NWInterface> byName;
    for (const auto& interface : path.availableInterfaces) byName.emplace(interface.name, interface);
    std::lock_guard guard(lock);
    // Replacing the whole map also removes interfaces that have gone, so claimLocked no longer
    // finds them.
    tables.interfaces = std::move(byName);
}

}  // namespace fenwarden
