/*
 * Judges whether the country in which a site sees a connection leave, directly or through a
 * tunnel, fits the settings for that site. Settings are normalised, indexed by name and kept in a
 * file; siteExit finds the site for a connection's names, answers from the measurements in the
 * tables and starts those that are wanting. Every settled network change raises the epoch, which
 * marks earlier measurements as out of date. The lock guards settings and tables: methods ending
 * in Locked expect it held, while file writes and waiting callbacks run without it.
 */
#include "FilterExtension/SiteWatch/MeasuringSiteWatch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "FilterExtension/SiteWatch/SiteWatchKeys.h"

namespace fenwarden {
namespace {

using namespace sitewatch;

using Site = SiteWatchSettings::Site;

// Strips blanks, lowers the case, then strips dots at both ends: " .Example.COM. " becomes
// "example.com". A text of blanks or dots alone gives an empty name, which the callers skip.
std::string trimmedName(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = text.find_last_not_of(" \t");
    std::string name = text.substr(first, last - first + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    first = name.find_first_not_of('.');
    if (first == std::string::npos) return {};
    last = name.find_last_not_of('.');
    return name.substr(first, last - first + 1);
}

}  // namespace

MeasuringSiteWatch::MeasuringSiteWatch(std::shared_ptr<Neighbours> neighbours) : neighbours(std::move(neighbours)) {}

std::shared_ptr<MeasuringSiteWatch> MeasuringSiteWatch::make(std::shared_ptr<Neighbours> neighbours) {
    auto watch = std::make_shared<MeasuringSiteWatch>(std::move(neighbours));
    // Started here and not in the constructor, because weakItem needs weak_from_this, which works
    // only once a shared_ptr owns the object.
    watch->start();
    return watch;
}

void MeasuringSiteWatch::start() {
    // A missing file, unparsable text or a record that does not decode all leave this empty, and
    // the watch then begins with no sites. The file is read before the lock is taken.
    std::optional<SiteWatchSettings> stored;
    if (auto file = neighbours->settingsFile()) {
        if (auto text = platform::readTextFile(*file)) {
            if (const auto json = platform::parseJSON(*text)) stored = SiteWatchSettings::fromJSON(*json);
        }
    }
    SiteWatchSettings kept = stored ? normalized(*stored) : SiteWatchSettings{};
    std::lock_guard guard(lock);
    settings = kept;
    tables.byName = nameIndex(settings.sites);
    // Without sites there is nothing to monitor or look up; apply starts both when sites arrive
    // later.
    if (settings.sites.empty()) return;
    startMonitorLocked();
    queue.asyncAfter(firstLookUp, weakItem([](MeasuringSiteWatch& watch) { watch.lookUpNames(); }));
}

platform::DispatchWorkItem MeasuringSiteWatch::weakItem(std::function<void(MeasuringSiteWatch&)> body) {
    // The queued item holds only a weak reference, so pending work does not keep the watch alive
    // and does nothing once it is gone. While the body runs, the locked pointer keeps the watch in
    // existence.
    std::weak_ptr<MeasuringSiteWatch> weak = weak_from_this();
    return platform::DispatchWorkItem([weak, body] {
        if (auto watch = weak.lock()) body(*watch);
    });
}

// Settings

SiteWatchSettings MeasuringSiteWatch::normalized(const SiteWatchSettings& received) {
    SiteWatchSettings result{{}, received.echo};
    std::set<std::string> hosts;
    for (const Site& site : received.sites) {
        std::string host = trimmedName(site.host);
        // The first entry for a host wins. The insert comes last in the test, so an entry dropped
        // for having no countries does not block a later, complete one for the same host.
        if (host.empty() || site.countries.empty() || !hosts.insert(host).second) continue;
        Site kept{host, site.only, {}, {}};
        std::set<std::string> related;
        for (const std::string& name : site.related) {
            std::string trimmed = trimmedName(name);
            // Duplicates are dropped within one site only; a name listed under two sites is
            // settled by nameIndex.
            if (trimmed.empty() || trimmed == host || !related.insert(trimmed).second) continue;
            kept.related.push_back(trimmed);
        }
        for (std::string country : site.countries) {
            // Country codes are brought to upper case because accepts compares them letter for
            // letter: "de" is kept as "DE".
            std::transform(country.begin(), country.end(), country.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            kept.countries.push_back(country);
        }
        result.sites.push_back(std::move(kept));
    }
    return result;
}

MeasuringSiteWatch::NameIndex MeasuringSiteWatch::nameIndex(const std::vector<Site>& sites) {
    NameIndex index;
    for (size_t i = 0; i < sites.size(); ++i) {
        // emplace leaves an existing entry alone, so a name claimed twice belongs to the earlier
        // site. If site 0 lists "b.example" as related and site 1 has it as host, the name leads
        // to site 0.
        index.emplace(sites[i].host, i);
        for (const std::string& name : sites[i].related) index.emplace(name, i);
    }
    return index;
}

std::optional<size_t> MeasuringSiteWatch::siteIndexLocked(const std::vector<std::string>& names) const {
    std::optional<size_t> best;
    std::string lowered;
    for (const std::string& name : names) {
        lowered.assign(name);
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Tries the name and then each parent domain by cutting labels off the left:
        // "cdn.shop.example", "shop.example", "example". Whole labels are cut, so "myshop.example"
        // does not match "shop.example".
        std::string_view rest(lowered);
        while (true) {
            auto hit = tables.byName.find(rest);
            // The lowest index over all names and parents wins, not the longest match. The order
            // of the sites in the settings therefore sets their precedence.
            if (hit != tables.byName.end() && (!best || hit->second < *best)) best = hit->second;
            size_t dot = rest.find('.');
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
    }
    return best;
}

bool MeasuringSiteWatch::replaceSettingsLocked(const SiteWatchSettings& next) {
    std::set<std::string> kept;
    for (const Site& site : next.sites) kept.insert(site.host);
    // Measurements go only with their host. A site that stays but gets other countries keeps them,
    // since verdicts are worked out from the measured country at each query.
    std::erase_if(tables.exits, [&](const auto& entry) { return !kept.contains(hostOfKey(entry.first)); });
    std::erase_if(tables.trails, [&](const auto& entry) { return !kept.contains(hostOfKey(entry.first)); });
    std::erase_if(tables.used, [&](const auto& entry) { return !kept.contains(entry.first); });
    bool echoChanged = next.echo != settings.echo;
    // Another echo service means that all addresses and countries found so far are discarded, for
    // direct connections and tunnels alike.
    if (echoChanged) {
        tables.own.reset();
        tables.exits.clear();
        tables.trails.clear();
    }
    // Compared before the settings are overwritten below. The order of sites and countries counts
    // as part of the value, so a mere reordering is a change.
    bool changed = echoChanged || next.sites != settings.sites;
    settings = next;
    tables.byName = nameIndex(settings.sites);
    return changed;
}

void MeasuringSiteWatch::apply(const SiteWatchSettings& received) {
    SiteWatchSettings next = normalized(received);
    bool changed = false;
    {
        std::lock_guard guard(lock);
        changed = replaceSettingsLocked(next);
        if (next.sites.empty()) cancelPassesLocked();
    }
    // Settings that are equal after normalising cause no file write, no look-up and no log entry.
    if (!changed) return;
    writeSettings(next);
    if (!next.sites.empty()) {
        std::lock_guard guard(lock);
        startMonitorLocked();
    }
    lookUpNames();
    neighbours->log().log("site watch: %{public}ld sites", static_cast<long>(next.sites.size()));
}

void MeasuringSiteWatch::writeSettings(const SiteWatchSettings& written) {
    auto file = neighbours->settingsFile();
    if (!file) return;
    nlohmann::json json = written;
    // With the replace handler, invalid UTF-8 in a name is written as a replacement character; the
    // default handler would throw.
    neighbours->writeFile(json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), *file);
}

// Verdicts

bool MeasuringSiteWatch::accepts(const Site& site, const std::string& country) {
    bool listed = std::find(site.countries.begin(), site.countries.end(), country) != site.countries.end();
    // With `only` set, a listed country is accepted; without it, an unlisted one is. For the list
    // "DE", the first case accepts DE and refuses FR, the second the other way round.
    return listed == site.only;
}

SiteExit::Verdict MeasuringSiteWatch::viaServerVerdict(const Site& site, const Measure& measure,
                                                       const std::optional<std::vector<std::string>>& rotation) {
    // A known rotation of countries outweighs the last measured one, because the next connection
    // may leave through any of them. A site allowed only through DE with the rotation DE, FR, NL
    // gives notMetInTurn("FR,NL").
    if (rotation) {
        std::string refused;
        for (const std::string& country : *rotation) {
            if (accepts(site, country)) continue;
            if (!refused.empty()) refused += ",";
            refused += country;
        }
        return refused.empty() ? SiteExit::Verdict::met() : SiteExit::Verdict::notMetInTurn(refused);
    }
    // The caller comes here only with a measured address, so a missing country means that it could
    // not be told. That counts as not met, with an empty country.
    if (!measure.country) return SiteExit::Verdict::notMet("");
    return accepts(site, *measure.country) ? SiteExit::Verdict::met() : SiteExit::Verdict::notMet(*measure.country);
}

// Judges by the device's own address, which is shared by all sites. `measureOwn` is written only
// on the way to a pending verdict, so the caller has to set it to false beforehand.
SiteExit::Verdict MeasuringSiteWatch::directVerdictLocked(const Site& site, bool& measureOwn) const {
    const auto& own = tables.own;
    bool current = own && own->epoch == tables.epoch;
    if (current && own->ip) {
        if (!own->country) return SiteExit::Verdict::notMet("");
        return accepts(site, *own->country) ? SiteExit::Verdict::met() : SiteExit::Verdict::notMet(*own->country);
    }
    // Some tunnel exit measured in this epoch shows that the network works. Without that proof,
    // repeated failures may just mean being offline, and the verdict stays pending.
    bool networkWorks = std::any_of(tables.exits.begin(), tables.exits.end(), [this](const auto& entry) {
        return entry.second.epoch == tables.epoch && entry.second.ip;
    });
    if (current && own->failures >= unmeasurableFailures && networkWorks) return SiteExit::Verdict::unmeasurable();
    // A measurement still running for an earlier epoch does not count, as its result would
    // describe the former network.
    measureOwn = tables.ownInFlight != tables.epoch;
    return SiteExit::Verdict::pending();
}

std::optional<SiteExit> MeasuringSiteWatch::siteExit(const std::vector<std::string>& names,
                                                     const std::optional<std::string>& tunnel) {
    platform::Date at = now();
    bool measureOwn = false;
    // A copy, because the site reference below is valid only under the lock, while the measurement
    // starts after its release.
    std::optional<Site> measuredSite;
    SiteExit result;
    {
        std::lock_guard guard(lock);
        auto index = siteIndexLocked(names);
        if (!index) return std::nullopt;
        const Site& site = settings.sites[*index];
        // The time of use and the last tunnel decide later which sites startEpochLocked has
        // measured again, and through which tunnel. The report uses the remembered tunnel as well.
        tables.used[site.host] = at;
        if (tunnel) tables.tunnelOf[site.host] = *tunnel;
        result.site = site.host;
        result.direct = directVerdictLocked(site, measureOwn);
        // Without a tunnel both verdicts are the same; with one, the branch below replaces this
        // value in every case.
        result.viaServer = result.direct;
        if (tunnel) {
            std::string key = exitKey(site.host, *tunnel);
            auto measure = tables.exits.find(key);
            bool current = measure != tables.exits.end() && measure->second.epoch == tables.epoch;
            if (current && measure->second.ip) {
                auto trail = tables.trails.find(key);
                auto rotation = trail == tables.trails.end() ? std::nullopt : trail->second.rotation(at);
                result.viaServer = viaServerVerdict(site, measure->second, rotation);
            } else if (current && measure->second.failures >= unmeasurableFailures && tables.own && tables.own->ip) {
                result.viaServer = SiteExit::Verdict::unmeasurable();
            } else {
                result.viaServer = SiteExit::Verdict::pending();
                auto running = tables.inFlight.find(key);
                // One measurement per key and epoch is enough, so a query during a running one
                // just reports pending.
                if (running == tables.inFlight.end() || running->second != tables.epoch) measuredSite = site;
            }
        }
    }
    if (measureOwn) startOwnMeasurement();
    // `tunnel` is sure to hold a value here, because measuredSite is set only inside the branch
    // that checks it. The answer does not wait for the measurement; whenExitSettled serves callers
    // that want to.
    if (measuredSite) startSite(*measuredSite, *tunnel, false, false, false, nullptr);
    std::lock_guard guard(lock);
    schedulePeriodicLocked();
    return result;
}

void MeasuringSiteWatch::whenExitSettled(const std::string& site, double within, std::function<void()> callback) {
    std::string id = neighbours->waiterID();
    std::lock_guard guard(lock);
    // The id keeps several waiters for one site apart, so that each time limit removes its own
    // callback only.
    tables.waiters[site][id] = std::move(callback);
    queue.asyncAfter(within, weakItem([site, id](MeasuringSiteWatch& watch) {
        std::function<void()> waiting;
        {
            std::lock_guard guard(watch.lock);
            auto entry = watch.tables.waiters.find(site);
            // A callback no longer in the table has been taken out already, and the time limit
            // then does nothing. Removing it under the lock before the call keeps it from running
            // twice.
            if (entry == watch.tables.waiters.end()) return;
            auto closure = entry->second.find(id);
            if (closure == entry->second.end()) return;
            waiting = std::move(closure->second);
            entry->second.erase(closure);
            if (entry->second.empty()) watch.tables.waiters.erase(entry);
        }
        // Called after the lock is released, so the callback may itself use the watch.
        waiting();
    }));
}

// Network changes

void MeasuringSiteWatch::networkChanged() {
    platform::Date at = now();
    std::lock_guard guard(lock);
    if (settings.sites.empty()) return;
    if (!tables.firstChange) tables.firstChange = at;
    // Each further change cancels the planned settling and plans a new one, so a burst of changes
    // leads to one epoch.
    if (tables.settle) tables.settle->cancel();
    // Waits settleDelay after the latest change, but no longer than burstLimit after the first. If
    // the limit were 10 and the delay 3, a change 8 after the first would wait 2, and one 12 after
    // it would not wait at all.
    double delay = std::min(std::max(burstLimit - (at.secondsSince(*tables.firstChange)), 0.0), settleDelay);
    tables.settle = weakItem([](MeasuringSiteWatch& watch) { watch.settleChange(); });
    queue.asyncAfter(delay, *tables.settle);
}

void MeasuringSiteWatch::settleChange() {
    platform::Date at = now();
    std::vector<std::pair<Site, std::optional<std::string>>> recent;
    {
        std::lock_guard guard(lock);
        recent = startEpochLocked(at);
    }
    neighbours->log().log("site watch: networks changed, %{public}ld sites measured again",
                          static_cast<long>(recent.size()));
    lookUpNames();
    if (!recent.empty()) measureAfterChange(recent);
}

std::vector<std::pair<Site, std::optional<std::string>>> MeasuringSiteWatch::startEpochLocked(platform::Date at) {
    tables.firstChange.reset();
    // Raising the number outdates all measurements without erasing them, so the report can still
    // show the last known values, marked as not current.
    ++tables.epoch;
    tables.changedAt = at;
    tables.trails.clear();
    tables.noTrace.clear();
    tables.serverExits.clear();
    std::vector<std::pair<platform::Date, size_t>> recent;
    for (size_t i = 0; i < settings.sites.size(); ++i) {
        auto used = tables.used.find(settings.sites[i].host);
        if (used != tables.used.end() && at.secondsSince(used->second) < recentAfterChange) recent.emplace_back(used->second, i);
    }
    // The most recently used site comes first; equal times keep the order of the settings because
    // the sort is stable.
    std::stable_sort(recent.begin(), recent.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<Site, std::optional<std::string>>> result;
    for (const auto& [used, i] : recent) {
        const Site& site = settings.sites[i];
        auto tunnel = tables.tunnelOf.find(site.host);
        result.emplace_back(site, tunnel == tables.tunnelOf.end() ? std::nullopt
                                                                  : std::optional<std::string>(tunnel->second));
    }
    return result;
}

// Report

std::optional<SiteWatchReport> MeasuringSiteWatch::report() {
    platform::Date at = now();
    std::lock_guard guard(lock);
    if (settings.sites.empty()) return std::nullopt;
    std::optional<std::string> defaultTunnel = neighbours->defaultRoute(false);
    // A default route counts only if it is a tunnel. It stands in for sites that have no
    // remembered tunnel yet.
    if (defaultTunnel && !neighbours->isTunnel(*defaultTunnel)) defaultTunnel.reset();
    SiteWatchReport result{{}, tables.changedAt};
    const auto& own = tables.own;
    for (const Site& site : settings.sites) {
        SiteWatchReport::Site line{site.host};
        // Starts from the direct measurement; if the tunnel was measured too, both have to belong
        // to this epoch for the line to be current.
        line.current = own && own->epoch == tables.epoch;
        if (own && own->ip) {
            line.directIP = own->ip;
            line.direct = own->country;
            line.at = own->at;
        }
        auto tunnel = tables.tunnelOf.find(site.host);
        auto chosen = tunnel != tables.tunnelOf.end() ? std::optional<std::string>(tunnel->second) : defaultTunnel;
        auto measure = chosen ? tables.exits.find(exitKey(site.host, *chosen)) : tables.exits.end();
        if (measure != tables.exits.end()) {
            const Measure& m = measure->second;
            line.viaServerIP = m.ip;
            line.viaServer = m.country;
            if (m.ip && m.byServer) line.byServer = true;
            auto trail = tables.trails.find(measure->first);
            if (trail != tables.trails.end()) line.viaServerCountries = trail->second.rotation(at);
            // From the third failure on, an exit without an address is reported as unmeasurable.
            if (!m.ip && m.failures > 2) line.unmeasurable = true;
            line.current = line.current && m.epoch == tables.epoch;
            // The line carries the later of the two measuring times, or the only one there is.
            line.at = line.at ? std::max(*line.at, m.at) : m.at;
        }
        result.sites.push_back(std::move(line));
    }
    return result;
}

}  // namespace fenwarden
