/*
 * Runs a MeasuringSiteWatch on manual time, with its writes, look-ups and probes going to
 * ScriptedNeighbours, which records the calls and plays back answers. SiteWatchTest owns both: a
 * test sets fields of the neighbours, calls a helper such as watchSites() or exitOf(), and reads
 * the records. The helpers that act on the watch end with time.settle(), so queued work has run
 * before the test looks. Probe completions are called without the neighbours' lock, because they
 * may lead straight back into these methods.
 */
#pragma once

// A site exit watch over scripted neighbours: probes answer from the test's
// script, or wait until the test answers them.

#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FilterExtension/SiteWatch/MeasuringSiteWatch.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "Support/Platform/FakePathSource.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace that
// encloses SiteExit.
inline void PrintTo(const SiteExit::Verdict& verdict, std::ostream* out) {
    *out << "verdict " << static_cast<int>(verdict.kind()) << " \"" << verdict.text() << "\"";
}
}  // namespace fenwarden

namespace fenwarden::testing {

using Outcome = SiteProbe::Outcome;
using Verdict = SiteExit::Verdict;
using Site = SiteWatchSettings::Site;

class ScriptedNeighbours final : public MeasuringSiteWatch::Neighbours {
public:
    // One entry for each call of measure(), in call order, including calls whose answer is held
    // back.
    struct Measured {
        std::string host;
        std::vector<std::string> echoes;
        std::optional<std::string> interface;
        bool throughTunnel = false;
    };
    struct Race {
        std::vector<std::vector<std::string>> lists;
        double stagger = 0;
    };

    std::optional<std::filesystem::path> settingsFile() override { return file; }
    // Records the bytes and leaves the disk alone, so a watch made later does not find settings
    // that an earlier one applied.
    void writeFile(const std::string& bytes, const std::filesystem::path&) override {
        std::lock_guard guard(lock);
        writes.push_back(bytes);
    }
    std::optional<std::string> country(const std::string& address) override {
        std::lock_guard guard(lock);
        auto found = countries.find(address);
        if (found == countries.end()) return std::nullopt;
        return found->second;
    }
    std::optional<std::string> defaultRoute(bool) override {
        std::lock_guard guard(lock);
        return route;
    }
    bool isTunnel(const std::string& interface) override { return interface.starts_with("tun"); }
    bool ownProbeCarried(platform::Date since) override {
        std::lock_guard guard(lock);
        // The bound is inclusive; with carried unset the answer is false.
        return carried && *carried >= since;
    }
    void remember(const std::vector<std::string>& addresses, const std::string& name) override {
        std::lock_guard guard(lock);
        remembered[name] = addresses;
    }
    std::vector<std::string> resolve(const std::string& name) override {
        std::lock_guard guard(lock);
        resolved.push_back(name);
        return name == "unknown.example" ? std::vector<std::string>{} : std::vector<std::string>{"192.0.2.1"};
    }
    // Not random, so that delays are repeatable: with fraction at 0.5, uniform(2, 4) gives 3.
    double uniform(double low, double high) override { return low + (high - low) * fraction; }
    std::string waiterID() override {
        std::lock_guard guard(lock);
        return "waiter-" + std::to_string(++ids);
    }
    const platform::Logger& log() override { return logger; }
    platform::PathSource& paths() override { return pathSource; }
    void firstRealNetwork(double wait, MeasuringSiteWatch::AddressCompletion completion) override {
        {
            std::lock_guard guard(lock);
            realNetworkWaits.push_back(wait);
        }
        // realNetwork is passed on at once, without waiting, whatever the limit; the limit is just
        // recorded.
        completion(realNetwork);
    }

    // Runs every list at once and gives the first decisive outcome once all ended.
    void firstAnswer(std::vector<std::vector<Echo>> among, double stagger, SiteProbe::CandidateBody body,
                     MeasuringSiteWatch::OutcomeCompletion completion) override {
        // The stagger is recorded for the test to check but not applied.
        Race race{{}, stagger};
        for (const auto& list : among) race.lists.push_back(names(list));
        {
            std::lock_guard guard(lock);
            races.push_back(race);
        }
        // Shared by the callbacks, since held measurements can end long after firstAnswer() has
        // returned.
        struct Gathered {
            std::mutex lock;
            size_t left;
            std::optional<Outcome> decisive;
            bool rewritten = false;
            MeasuringSiteWatch::OutcomeCompletion completion;
        };
        auto gathered = std::make_shared<Gathered>();
        // Must be set before the first body() call: a body may answer before it returns, and the
        // count has to include the lists not yet started. The last list to end calls the
        // completion, so among must not be empty.
        gathered->left = among.size();
        gathered->completion = std::move(completion);
        for (const auto& list : among) {
            body(list, [gathered](Outcome outcome) {
                std::unique_lock guard(gathered->lock);
                // The first definite outcome to arrive is kept; later ones do not replace it.
                if (outcome.isDefinite() && !gathered->decisive) gathered->decisive = outcome;
                if (outcome.kind == Outcome::Kind::rewritten) gathered->rewritten = true;
                if (--gathered->left > 0) return;
                // A definite outcome wins over a rewritten one, and a rewritten one over no
                // answer.
                Outcome result = gathered->decisive ? *gathered->decisive
                                 : gathered->rewritten ? Outcome::rewritten()
                                                       : Outcome::noAnswer();
                // The result is a copy, so the completion can run without the lock.
                guard.unlock();
                gathered->completion(result);
            });
        }
    }
    void measure(const std::string& site, std::vector<Echo> echoes, std::optional<std::string> interface,
                 bool throughTunnel, MeasuringSiteWatch::OutcomeCompletion completion) override {
        std::unique_lock guard(lock);
        measured.push_back({site, names(echoes), interface, throughTunnel});
        // The completion waits in heldServices until a test takes it out and calls it. The call is
        // already in measured by then, so tests can count running measurements.
        if (holdServices) {
            heldServices.push_back(std::move(completion));
            return;
        }
        // Queued answers are used up first, one for each call; after that service answers each
        // further call.
        Outcome answer = services.empty() ? service : services.front();
        if (!services.empty()) services.pop_front();
        // Released before the completion, which may start another measure() on this thread and
        // would then deadlock.
        guard.unlock();
        completion(answer);
    }
    void secureEcho(const Echo& echo, std::optional<std::string>, MeasuringSiteWatch::OutcomeCompletion completion)
        override {
        Outcome answer;
        {
            std::lock_guard guard(lock);
            auto found = echoAnswers.find(echo.name);
            // A service without an entry leaves the default Outcome, which the watch takes as a
            // failure.
            if (found != echoAnswers.end()) answer = found->second;
        }
        completion(answer);
    }
    void siteTrace(const std::string&, std::optional<std::string>, bool,
                   MeasuringSiteWatch::AddressCompletion completion) override {
        std::unique_lock guard(lock);
        // Counted before the hold is checked, so traces includes the calls still waiting.
        ++traces;
        if (holdTraces) {
            heldTraces.push_back(std::move(completion));
            return;
        }
        auto answer = trace;
        guard.unlock();
        completion(answer);
    }
    void traceHostExit(std::optional<std::string>, bool, MeasuringSiteWatch::AddressCompletion completion) override {
        std::unique_lock guard(lock);
        // Like traces, this counts the calls that are held as well.
        ++serverAsks;
        if (holdServer) {
            heldServer.push_back(std::move(completion));
            return;
        }
        auto answer = server;
        guard.unlock();
        completion(answer);
    }

    template <typename Completion>
    static std::vector<Completion> take(std::mutex& lock, std::vector<Completion>& held) {
        std::lock_guard guard(lock);
        // Leaves the list empty under the lock and hands the completions to the caller, who can
        // run them unlocked. Completions held meanwhile go into the emptied list.
        return std::exchange(held, {});
    }

    static std::vector<std::string> names(const std::vector<Echo>& echoes) {
        std::vector<std::string> result;
        for (const Echo& echo : echoes) result.push_back(echo.name);
        return result;
    }

    // Not recursive. It is public because tests take it too when they read records or held
    // completions.
    std::mutex lock;
    std::optional<std::filesystem::path> file;
    std::vector<std::string> writes;
    std::map<std::string, std::string> countries{
        {"198.51.100.1", "NL"}, {"198.51.100.2", "DE"}, {"198.51.100.3", "FR"}, {"203.0.113.9", "NL"}};
    std::optional<std::string> route = "tun0";
    std::optional<platform::Date> carried;
    std::map<std::string, std::vector<std::string>> remembered;
    std::vector<std::string> resolved;
    double fraction = 0.5;
    int ids = 0;
    platform::Logger logger{"tech.tavrin.fenwarden", "filter"};
    platform::FakePathSource pathSource;
    std::optional<std::string> realNetwork = "eth0";
    std::vector<double> realNetworkWaits;
    std::vector<Race> races;
    std::vector<Measured> measured;
    Outcome service = Outcome::echo("198.51.100.1");
    std::deque<Outcome> services;
    bool holdServices = false;
    std::vector<MeasuringSiteWatch::OutcomeCompletion> heldServices;
    // By default Amazon answers and other services do not.
    std::map<std::string, Outcome> echoAnswers{{"Amazon", Outcome::echo("203.0.113.9")}};
    std::optional<std::string> trace;
    int traces = 0;
    bool holdTraces = false;
    std::vector<MeasuringSiteWatch::AddressCompletion> heldTraces;
    std::optional<std::string> server;
    int serverAsks = 0;
    bool holdServer = false;
    std::vector<MeasuringSiteWatch::AddressCompletion> heldServer;
};

class SiteWatchTest : public ::testing::Test {
protected:
    SiteWatchTest() {
        // Just the path is set; no file exists there until a test writes one, so a watch normally
        // starts without settings.
        neighbours->file = folder.path() / "site-watch.json";
        neighbours->pathSource.set({{"lo", 1, platform::NWInterface::InterfaceType::loopback},
                                    {"eth0", 2, platform::NWInterface::InterfaceType::wiredEthernet},
                                    {"tun0", 3, platform::NWInterface::InterfaceType::other}});
    }
    // Lets queued work finish while the watch, the neighbours and the clock still exist; the
    // members are destroyed after this body.
    ~SiteWatchTest() override { time.settle(); }

    std::shared_ptr<MeasuringSiteWatch> makeWatch() {
        watch = MeasuringSiteWatch::make(neighbours);
        time.settle();
        return watch;
    }
    void watchSites(std::vector<Site> sites, std::optional<std::string> echo = std::nullopt) {
        // A second call applies its settings to the same watch, which is what tests of changed
        // settings rely on. A test that wants a fresh one resets watch first.
        if (!watch) makeWatch();
        watch->apply({std::move(sites), std::move(echo)});
        time.settle();
    }
    SiteExit exitOf(const std::string& name, std::optional<std::string> tunnel = "tun0") {
        // The result is taken before settle() runs the measurement this flow starts. The first
        // call for a site therefore gives pending verdicts, and the next one shows the outcome.
        auto result = watch->siteExit({name}, tunnel);
        time.settle();
        EXPECT_TRUE(result.has_value()) << name;
        return result.value_or(SiteExit{});
    }
    // Returns by value, so a reading copies out what the test needs.
    template <typename Read>
    auto tables(Read&& reading) {
        return watch->read(std::forward<Read>(reading));
    }
    int64_t epoch() {
        return tables([](const MeasuringSiteWatch::Tables& t) { return t.epoch; });
    }
    void changeNetworks() {
        watch->networkChanged();
        // Lets the quiet period after a single change pass, so the epoch has risen and repeats
        // have started on return. With holdServices set they are still running.
        time.advance(MeasuringSiteWatch::settleDelay);
        time.settle();
    }

    // Declared first, so it is in place before the watch is made and is destroyed after the other
    // members.
    platform::ManualTimeScope time;
    platform::LogCapture log;
    testsupport::TemporaryFolder folder{"site-watch"};
    std::shared_ptr<ScriptedNeighbours> neighbours = std::make_shared<ScriptedNeighbours>();
    std::shared_ptr<MeasuringSiteWatch> watch;
};

inline Site site(std::string host, bool only, std::vector<std::string> countries,
                 std::vector<std::string> related = {}) {
    return Site{std::move(host), only, std::move(countries), std::move(related)};
}

}  // namespace fenwarden::testing
