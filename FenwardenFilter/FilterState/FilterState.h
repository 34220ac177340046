#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "FenwardenFilter/FilterState/FilterEnvironment.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Bytes.h"
#include "Platform/Date.h"
#include "Platform/DispatchQueue.h"
#include "Platform/DispatchWorkItem.h"
#include "Platform/UUID.h"

namespace platform {
class Clock;
}

namespace fenwarden {

class AnswerWait;
class ClientScan;
class FilterAddOn;
class LookedUpNames;
class ProxyWatch;
class StateFolder;
class TunnelOwners;

// The filter's one state object: what the filter was told (configuration,
// mode), what it compiled from it (policies), what it learned, and the short
// memories the flow filter pairs and marks flows with.
//
// Two locks guard it: `lock` (configuration, mode, memory, events, counts,
// flags) and `intoTunnelLock` (carriers and route marks). No operation holds
// both, and nothing outside this class (the rules-change function, the
// add-on's hooks, the answer wait, other services) is called while either is
// held: those call back into the state and the locks are not re-entrant.
// Members whose names end in `Locked` expect the caller to hold `lock`.
class FilterState : public std::enable_shared_from_this<FilterState> {
public:
    // Everything the state asks outside itself. `standard()` gives the
    // shared services; tests replace any of them with fakes.
    struct Neighbours {
        std::function<std::shared_ptr<FilterAddOn>()> addOn;
        AnswerWait* answerWait = nullptr;
        TunnelGuard* tunnelGuard = nullptr;
        TunnelOwners* tunnelOwners = nullptr;
        ClientScan* clientScan = nullptr;
        LookedUpNames* lookedUpNames = nullptr;
        ProxyWatch* proxyWatch = nullptr;
        std::function<std::optional<std::string>(bool fresh)> defaultRoute;
        std::function<bool(const std::string& interface)> isRealNetwork;
        std::function<std::optional<std::string>()> ownTeam;
        std::function<bool(const TunnelGuard::Owner&)> ownerRuns;

        static Neighbours standard();
    };

    // When a name's traffic last went one way, and in which network.
    struct RouteMark {
        platform::Date at;
        std::optional<std::string> route;  // the default route's interface then
        uint64_t epoch = 0;                // the tunnel guard's epoch then

        bool operator==(const RouteMark&) const = default;
    };

    // The state of the configured environment with the shared services;
    // stops the process when the environment is not configured.
    static FilterState& shared();

    // A state of its own, for a host that configures the core in another way
    // and for tests. `folder` holds its files (none: it keeps no files).
    FilterState(FilterEnvironment environment, platform::Clock& clock, std::shared_ptr<StateFolder> folder,
                Neighbours neighbours);
    ~FilterState();
    FilterState(const FilterState&) = delete;
    FilterState& operator=(const FilterState&) = delete;

    // Files: the folder of the filter's files and the one writer every
    // subsystem uses for its files there (see StateFolder).
    static const std::optional<std::filesystem::path>& folderURL();
    static void writeFile(platform::ByteSpan bytes, const std::filesystem::path& url);
    static void makeFolder(const std::filesystem::path& url);
    static std::optional<std::string> relativePath(const std::filesystem::path& url);
    void holdFiles(const std::set<std::string>& keeping);
    void returnFiles();

    // The marker that a filter process runs: "running" holds this process's
    // id while the filter runs.
    std::optional<std::filesystem::path> runningURL() const;
    void clearRunning();

    // A captive-network sign-in that was blocked, with the window's owner.
    void noteSignInBlocked(std::optional<TunnelGuard::Owner> window);
    bool isSignInBlocked();

    // Set by the flow filter at each start: rebuilds the system rules a
    // second later. Called with no lock held.
    void setRulesChange(std::function<void()> rulesChange);
    void setFiltering(bool filtering);
    void setRulesFailed(bool failed);

    // Own probes: written only by the flow filter, under `intoTunnelLock`.
    void noteOwnProbeFlow(const platform::UUID& flow, platform::Date at);
    void noteOwnProbeCarried(platform::Date at);
    bool ownProbeCarried(platform::Date since);

    // Route marks: which way each name's traffic last went. A mark counts for
    // 30 s while the default route and the tunnel guard's epoch stay the same.
    void markDirect(const std::vector<std::string>& names);
    void markViaServer(const std::vector<std::string>& names);
    bool isMarkedDirect(const std::vector<std::string>& names);
    bool isMarkedViaServer(const std::vector<std::string>& names);

    // Names the report lists: blocks that were not shown (`ownLookups`) and
    // names that an always-blocked site kept from being seen (`closedUnseen`),
    // each for 600 s. `noteLookupPastLocked` notes a lookup that went past
    // the tunnel; the report counts those of the last 120 s.
    void noteClosedUnseen(const std::optional<std::string>& name);
    void noteHiddenBlocked(const std::optional<std::string>& name);
    void noteLookupPastLocked();

    // Names DNS answers gave as aliases; recent for an hour.
    void noteAliasesLocked(const std::vector<std::string>& names);
    bool isRecentAlias(const std::string& name);

    // The VPN client's own connections by address, port and server name; one
    // counts for 600 s after it was noted.
    void noteClientOwnName(const std::string& address, const std::string& port, const std::string& name,
                           platform::Date date);
    bool isClientOwnName(const std::string& address, const std::string& port, const std::string& name,
                         platform::Date date);

    // "program address port" into its three parts; the program may hold blanks.
    static std::optional<std::tuple<std::string, std::string, std::string>> splitTransportKey(const std::string& key);

    static constexpr double routeMarkWindow = 30;
    static constexpr double signInBlockWindow = 120;
    static constexpr double reportNoteWindow = 600;
    static constexpr double lookupPastWindow = 120;
    static constexpr size_t lookupsPastKept = 20;
    static constexpr double aliasWindow = 3600;
    static constexpr size_t aliasesBound = 4096;
    static constexpr double clientOwnNameWindow = 600;
    static constexpr size_t clientOwnNamesBound = 255;

private:
    using RouteMarks = std::map<std::string, RouteMark>;

    void mark(const std::vector<std::string>& names, RouteMarks FilterState::*table, RouteMarks FilterState::*other);
    bool isMarked(const std::vector<std::string>& names, RouteMarks FilterState::*table);
    void sweepRouteMarksLocked(platform::Date now);
    void clearRouteMarks();
    void noteName(const std::optional<std::string>& name, std::map<std::string, platform::Date>& notes);
    std::function<void()> rulesChangeCopy();

    const FilterEnvironment environment;
    platform::Clock& clock;
    const std::shared_ptr<StateFolder> files;
    const Neighbours neighbours;

    // Guarded by `lock`.
    mutable std::mutex lock;
    std::map<std::string, platform::Date> heldAt;
    std::map<std::string, int64_t> counts;
    const platform::Date startedAt;
    bool keepsStoredConfig = false;
    std::function<void()> rulesChange;
    std::vector<platform::Date> lookupsPastAt;
    std::map<std::string, platform::Date> hiddenBlockedAt;
    std::map<std::string, platform::Date> unseenByClosedAt;
    std::map<std::string, platform::Date> aliases;
    std::optional<platform::Date> signInBlockedAt;
    std::optional<TunnelGuard::Owner> signInBlockedWindow;
    std::set<std::string> strongHeld;
    bool filtering = false;
    bool rulesFailed = false;

    // Guarded by `intoTunnelLock`.
    std::mutex intoTunnelLock;
    RouteMarks viaServerAt;
    RouteMarks directAt;
    platform::Date routesSwept{-1e300};  // the distant past
    std::map<platform::UUID, platform::Date> ownProbeFlows;
    std::optional<platform::Date> ownProbeCarriedAt;
    std::map<std::string, platform::Date> clientOwnNamed;

    const double startedUptime;
    const platform::DispatchQueue saving;
};

}  // namespace fenwarden
