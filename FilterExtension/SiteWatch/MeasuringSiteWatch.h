#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "FilterExtension/Records/SiteProbe/CountryTrail.h"
#include "FilterExtension/Records/SiteProbe/EchoServices.h"
#include "FilterExtension/SiteWatch/SiteExitWatch.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Network/NWPathMonitor.h"
#include "Platform/Text/TextMap.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// The site exit watch that measures: the device's own exit and each watched
// site's exit through each tunnel, per network epoch, with the verdicts the
// filter core asks for and the report the application shows.
//
// `lock` guards `settings` and `tables`; members ending in `Locked` expect it
// held. It is released before a task starts, a closure is called, the
// settings file is written or a line is logged.
class MeasuringSiteWatch final : public SiteExitWatch, public std::enable_shared_from_this<MeasuringSiteWatch> {
public:
    using Interface = std::optional<platform::NWInterface>;
    using AddressCompletion = std::function<void(std::optional<std::string>)>;
    using OutcomeCompletion = std::function<void(SiteProbe::Outcome)>;

    // Everything the watch asks of other subsystems, so tests script it.
    class Neighbours {
    public:
        virtual ~Neighbours() = default;
        virtual std::optional<std::filesystem::path> settingsFile() = 0;
        virtual void writeFile(const std::string& bytes, const std::filesystem::path& url) = 0;
        virtual std::optional<std::string> country(const std::string& address) = 0;
        virtual std::optional<std::string> defaultRoute(bool fresh) = 0;
        virtual bool isTunnel(const std::string& interface) = 0;
        virtual bool ownProbeCarried(platform::Date since) = 0;
        virtual void remember(const std::vector<std::string>& addresses, const std::string& name) = 0;
        // Numeric addresses of a name, duplicates removed; blocking.
        virtual std::vector<std::string> resolve(const std::string& name) = 0;
        // Uniform in [low, high].
        virtual double uniform(double low, double high) = 0;
        virtual std::string waiterID() = 0;
        // The extension's logger.
        virtual const platform::Logger& log() = 0;
        virtual platform::PathSource& paths() = 0;
        virtual void firstRealNetwork(double wait, AddressCompletion completion) = 0;

        virtual void firstAnswer(std::vector<std::vector<Echo>> among, double stagger, SiteProbe::CandidateBody body,
                                 OutcomeCompletion completion) = 0;
        virtual void measure(const std::string& site, std::vector<Echo> echoes, std::optional<std::string> interface,
                             bool throughTunnel, OutcomeCompletion completion) = 0;
        virtual void secureEcho(const Echo& echo, std::optional<std::string> interface,
                                OutcomeCompletion completion) = 0;
        virtual void siteTrace(const std::string& host, std::optional<std::string> interface, bool throughTunnel,
                               AddressCompletion completion) = 0;
        virtual void traceHostExit(std::optional<std::string> interface, bool throughTunnel,
                                   AddressCompletion completion) = 0;

        // The daemon's: the filter state, the route probe, the site probe.
        static std::shared_ptr<Neighbours> standard();
    };

    struct Measure {
        std::optional<std::string> ip{};
        std::optional<std::string> country{};
        int64_t epoch = 0;
        platform::Date at{};
        int failures = 0;
        bool byServer = false;
        bool operator==(const Measure&) const = default;
    };

    // One part of a measurement's first stage: the service part's outcome or
    // the trace part's address.
    struct Part {
        enum class Kind { service, trace };
        Kind kind = Kind::service;
        SiteProbe::Outcome outcome{};
        std::optional<std::string> trace{};
    };

    // The trace part as it stood when the first stage decided.
    struct TraceState {
        bool received = false;
        std::optional<std::string> address{};
    };

    struct Ahead {
        SiteWatchSettings::Site site;
        std::string tunnel;
        bool afterChange = false;
    };

    struct ServerExit {
        std::string ip;
        platform::Date at{};
        int64_t epoch = 0;
    };

    // Name look-ups by string view, without a copy per suffix.
    using NameIndex = platform::TextMap<size_t>;

    struct Tables {
        NameIndex byName;
        int64_t epoch = 0;
        std::optional<platform::Date> changedAt;
        std::optional<Measure> own;
        std::optional<int64_t> ownInFlight;
        std::map<std::string, Measure> exits;
        std::map<std::string, CountryTrail> trails;
        std::set<std::string> noTrace;
        std::map<std::string, ServerExit> serverExits;
        std::map<std::string, int64_t> inFlight;
        std::map<std::string, platform::Date> used;
        std::map<std::string, std::string> tunnelOf;
        std::map<std::string, std::map<std::string, std::function<void()>>> waiters;
        std::optional<platform::DispatchWorkItem> planned;
        std::optional<platform::DispatchWorkItem> retry;
        std::optional<platform::Date> firstChange;
        std::optional<platform::DispatchWorkItem> settle;
        std::unique_ptr<platform::NWPathMonitor> monitor;
        std::map<std::string, platform::NWInterface> interfaces;
        std::optional<platform::DispatchWorkItem> lookUpPlanned;
        bool lookingUp = false;
        std::vector<Ahead> aheadQueue;
        int aheadRunning = 0;
    };

    static constexpr int unmeasurableFailures = 3;
    static constexpr double burstLimit = 3;
    static constexpr double settleDelay = 0.5;
    static constexpr double recentAfterChange = 600;
    static constexpr double recentUse = 300;
    static constexpr double periodicDelay = 60;
    static constexpr double periodicJitter = 15;
    static constexpr double retryCap = 60;
    static constexpr int aheadLimit = 4;
    static constexpr double lookUpPeriod = 600;
    static constexpr double firstLookUp = 5;
    static constexpr double realNetworkWait = 1.0;
    static constexpr double ownStagger = 2.0;
    static constexpr double serverExitReuse = 30;

    // Reads the settings file; with sites, starts the path monitor and plans
    // the first look-up pass.
    static std::shared_ptr<MeasuringSiteWatch> make(std::shared_ptr<Neighbours> neighbours);

    std::optional<SiteExit> siteExit(const std::vector<std::string>& names,
                                     const std::optional<std::string>& tunnel) override;
    void whenExitSettled(const std::string& site, double within, std::function<void()> callback) override;
    void networkChanged() override;
    std::optional<SiteWatchReport> report() override;
    void apply(const SiteWatchSettings& settings) override;

    static SiteWatchSettings normalized(const SiteWatchSettings& settings);
    static NameIndex nameIndex(const std::vector<SiteWatchSettings::Site>& sites);
    static SiteExit::Verdict viaServerVerdict(const SiteWatchSettings::Site& site, const Measure& measure,
                                              const std::optional<std::vector<std::string>>& rotation);
    static double retryDelay(int failures, double factor);

    // A copy of the tables' values, for tests (not the work items or monitor).
    template <typename Read>
    auto read(Read&& reading) {
        std::lock_guard guard(lock);
        return reading(static_cast<const Tables&>(tables));
    }

    // The queue "site watch".
    const platform::DispatchQueue queue{"site watch"};

    explicit MeasuringSiteWatch(std::shared_ptr<Neighbours> neighbours);

private:
    struct SiteInput {
        SiteWatchSettings::Site site;
        std::string tunnel;
        Interface interface;
        std::string key;
        int64_t epoch = 0;
        int failures = 0;
        std::vector<std::vector<Echo>> candidates;
        bool routine = false;
        bool afterChange = false;
        std::function<void()> completion;
    };
    struct Measurement;
    struct EchoChain;
    class PartRace;

    void start();
    std::optional<size_t> siteIndexLocked(const std::vector<std::string>& names) const;
    bool replaceSettingsLocked(const SiteWatchSettings& next);
    void writeSettings(const SiteWatchSettings& written);
    void settleChange();
    std::vector<std::pair<SiteWatchSettings::Site, std::optional<std::string>>> startEpochLocked(platform::Date now);
    // The site's condition holds for an exit in `country`.
    static bool accepts(const SiteWatchSettings::Site& site, const std::string& country);
    SiteExit::Verdict directVerdictLocked(const SiteWatchSettings::Site& site, bool& measureOwn) const;

    // Scheduling.
    std::vector<std::vector<Echo>> echoCandidates(bool all);
    void startOwnMeasurement();
    void measureOwnAddress(std::vector<std::vector<Echo>> candidates, int64_t epoch);
    bool storeOwnLocked(int64_t epoch, const std::optional<std::string>& ip);
    std::optional<std::pair<int64_t, Interface>> claimLocked(const std::string& key, const std::string& tunnel);
    int failuresLocked(const std::string& key, int64_t epoch) const;
    // Claims and starts one site measurement; false when the key was taken.
    bool startSite(const SiteWatchSettings::Site& site, const std::string& tunnel, bool routine, bool afterChange,
                   bool allWhenFresh, std::function<void()> completion);
    void enqueueAheadLocked(const std::vector<Ahead>& items, bool replacing);
    std::vector<Ahead> takeAheadLocked();
    void runAhead();
    void aheadFinished();
    void measureAfterChange(const std::vector<std::pair<SiteWatchSettings::Site, std::optional<std::string>>>& sites);
    void schedulePeriodicLocked();
    bool periodicPass();
    void scheduleRetry(int failures);
    void armRetryLocked(double delay);
    void retryPass();
    void wakeWaiters();
    std::vector<std::function<void()>> settledWaitersLocked();
    void lookUpNames();
    std::vector<std::string> planLookUpsLocked();
    void lookUp(const std::vector<std::string>& names);
    void startMonitorLocked();
    void pathChanged(const platform::NWPath& path);
    void cancelPassesLocked();
    // A work item that runs `body` while the watch still exists.
    platform::DispatchWorkItem weakItem(std::function<void(MeasuringSiteWatch&)> body);

    // Measurement.
    void measureSite(SiteInput input);
    void measureParts(const std::string& host, const Interface& interface, bool throughTunnel,
                      std::vector<std::vector<Echo>> candidates, bool withTrace,
                      std::function<void(SiteProbe::Outcome, TraceState)> completion);
    void serverExit(const std::string& tunnel, const Interface& interface, bool throughTunnel,
                    AddressCompletion completion);
    int storeSiteLocked(const std::string& key, int64_t epoch, const std::optional<std::string>& ip, bool byServer);
    void decideFirstStage(std::shared_ptr<Measurement> measurement, SiteProbe::Outcome outcome, TraceState trace);
    void serverStep(std::shared_ptr<Measurement> measurement);
    void finishSite(std::shared_ptr<Measurement> measurement);

    const std::shared_ptr<Neighbours> neighbours;
    Tables tables;
};

}  // namespace fenwarden
