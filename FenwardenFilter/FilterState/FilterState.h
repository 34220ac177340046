#pragma once

#include <algorithm>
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
#include <deque>

#include <nlohmann/json_fwd.hpp>

#include "FenwardenFilter/FilterBase/FilterEnvironment.h"
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/TunnelOwners.h"
#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Configuration/FilterConfigTexts.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FenwardenRules/Events/FilterEvent.h"
#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Data/UUID.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/DispatchWorkItem.h"
#include "Platform/Locks/CheckedMutex.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Date.h"

namespace platform {
class Clock;
}

namespace fenwarden {

class AnswerWait;
class BlockLog;
class ClientScan;
class FilterAddOn;
class LookedUpNames;
class ProxyWatch;
class StateFolder;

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
        BlockLog* blockLog = nullptr;
        std::function<std::optional<std::string>(bool fresh)> defaultRoute;
        std::function<bool(const std::string& interface)> isRealNetwork;
        std::function<std::optional<std::pair<std::string, std::string>>()> primaryNativeVPN;
        std::function<std::optional<std::string>()> ownTeam;
        std::function<bool(const TunnelGuard::Owner&)> ownerRuns;

        static Neighbours standard();
    };

    // What the filter learned about programs of the secure connection and the
    // transports of VPN clients: the content of "memory.json". Every field is
    // optional and read on its own, so a faulty one loses only itself.
    struct Memory {
        std::optional<std::map<std::string, std::string>> nativeNames;
        std::optional<std::set<std::string>> tunnelApps;
        std::optional<std::set<std::string>> tunnelTeams;
        std::optional<std::map<std::string, platform::Date>> udpTransports;
        std::optional<std::map<std::string, platform::Date>> tcpTransports;
        std::optional<std::map<std::string, platform::Date>> vpnTransports;
        std::optional<std::map<std::string, SecureConnectionApp::State>> clientDecisions;
        std::optional<std::map<std::string, std::string>> clientTeams;
        std::optional<std::map<std::string, std::string>> clientPaths;
        std::optional<std::map<std::string, platform::Date>> proposedClients;
        std::optional<std::set<std::string>> connectingClients;

        bool operator==(const Memory&) const = default;

        // Anything but an object reads as an empty memory.
        static Memory fromJSON(const nlohmann::json& json);
        nlohmann::ordered_json toJSON() const;
    };

    // One answer to the status question.
    struct Report {
        Policy::Mode mode = Policy::Mode::enforce;
        std::optional<platform::Date> revertAt;
        int64_t listEntries = 0;
        std::optional<std::string> route;
        bool tunnelUp = false;
        std::map<std::string, int64_t> counts;
        std::vector<FilterEvent> recent;
        platform::Date startedAt;
        bool armed = false;
        bool lookupsPast = false;
        bool programsSearched = false;
        int64_t blockedToday = 0;
        std::vector<std::string> proposedApps;
        std::vector<std::string> connectingApps;
        bool filtering = false;
        std::vector<std::string> ownLookups;
        std::vector<std::string> closedUnseen;
        bool rulesFailed = false;
        std::vector<std::string> askingApps;
        bool signInBlocked = false;
        std::optional<std::string> proxyClient;
        std::optional<std::string> proxyUnchecked;
        std::optional<std::string> proxyOwner;
        bool proxyElsewhere = false;
        bool chosen = false;

        bool operator==(const Report&) const = default;
    };

    // A program flow carried into the tunnel, kept a few seconds so that the
    // VPN client's flow that carries it can be paired with it.
    struct Carrier {
        platform::Date at;                       // when recorded; never changes
        std::optional<std::string> program;      // identifier, else path
        std::optional<std::string> bundle;
        std::optional<std::string> shown;        // the name the program is shown under
        std::optional<platform::UUID> flow;
        std::optional<std::string> host;
        std::optional<std::string> key;          // endpoint key: "udp|tcp address port"
        bool udp = false;
        bool paired = false;
        std::optional<platform::Bytes> hello;    // the ClientHello random
        bool awaitsHello = false;
        bool own = false;
        std::vector<Forebear> forebears;
        std::optional<std::string> launchedBy;
        bool probe = false;

        bool operator==(const Carrier&) const = default;
    };

    // A hello random a program flow presented, with the carrier as it was then.
    struct HelloSeen {
        platform::Date at;
        Carrier record;
    };

    // Byte by byte: GCC 12 at -O3 misreads the library's memcmp ordering of
    // byte vectors as a read of unbounded length.
    struct ByteOrder {
        bool operator()(const platform::Bytes& left, const platform::Bytes& right) const {
            return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end(), std::less<>());
        }
    };

    // A VPN client's server endpoint for the system rules.
    struct Endpoint {
        std::string address;
        std::string port;
        bool udp = false;

        bool operator==(const Endpoint&) const = default;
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

    // Guards the configuration, policies, memory, events, counts and flags.
    // Public for the callers of the `Locked` members, which hold it around
    // their own look-ups; never held together with `intoTunnelLock`.
    mutable platform::CheckedMutex lock{"FilterState.lock"};
    // Guards the carriers and route marks.
    platform::CheckedMutex intoTunnelLock{"FilterState.intoTunnelLock"};

    // Mode and policy, asked for every new flow. While the add-on yields, the
    // filter steps aside: the policy's mode is "off" and the getters are false.
    bool yields() const;
    Policy currentPolicy() const;
    bool inherits() const;
    bool listsClose() const;
    bool blocks() const;
    bool pausedForAWhile() const;

    // Sets the mode; "off" with an interval above 0 is a pause that turns
    // "enforce" back on once that much wall-clock time has passed (at most
    // 366 days). Any later mode change ends a pending pause.
    void setMode(Policy::Mode mode, double revertAfter);
    // Takes a new configuration, keeping the mode in force. Its list texts
    // are compiled, unless their digests show them unchanged, then saved and
    // let go: a list of a million names is held as tables, not as text too.
    void apply(FilterConfig config);
    // The configuration in force, with the mode in force, without its list
    // texts (those fields are empty): never apply it back.
    FilterConfig settings() const;
    // Whether DNS lookups carried in flows are decided; unlike `settings()`,
    // copies nothing.
    bool checksLookups() const;
    // The allow list's first names for the split routes' resolver entry;
    // null unless the configuration in force routes split with an allow list.
    std::shared_ptr<const FilterConfig::LeadingNames> resolverNames() const;
    // After a change that may let held or routed flows go another way: the
    // route marks go, the system rules are rebuilt, held flows are asked again
    // and the add-on is told.
    void rulesDidChange();

    // Counts by name: allowed flows by their reason, and "blocked" and
    // "wouldBlock" by `remember`. A count stays at the largest or smallest
    // 64-bit value rather than wrapping.
    void count(Policy::Reason reason, int64_t amount);
    // Keeps the last 100 events, a repeat within 60 s merged into its entry.
    void rememberLocked(const FilterEvent& event);
    // Empties the block log, the learned names and the recent events with
    // their counts; the counts by reason stay.
    void clearEvents();
    // Must be called with no lock of the state held.
    Report report();

    // Start-up and saves. `readConfig` answers the configuration it could
    // read and whether the file held more than that configuration says.
    static std::pair<std::optional<FilterConfig>, bool> readConfig(platform::ByteSpan bytes);
    void saveConfig();
    // Queues a save of the memory `memorySaveDelay` later, gathering the
    // changes made meanwhile into one write.
    void saveMemory();
    // Writes a memory save that is still waiting and returns once every
    // queued save is on disk; for the filter's stop. Not on the save queue.
    void finishSaves();
    void markRunning();
    std::optional<std::filesystem::path> configURL() const;
    std::optional<std::filesystem::path> memoryURL() const;

    // Files: the folder of the filter's files and the one writer every
    // subsystem uses for its files there (see StateFolder).
    static const std::optional<std::filesystem::path>& folderURL();
    static bool writeFile(platform::ByteSpan bytes, const std::filesystem::path& url);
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
    // second later. Called with no lock held. A start also lets the next
    // `clientTransports()` take the endpoints known then.
    void setRulesChange(std::function<void()> rulesChange);
    void setFiltering(bool filtering);
    void setRulesFailed(bool failed);

    // Own probes: written only by the flow filter; each takes `intoTunnelLock`
    // itself, so call them with no lock held. Above `ownProbesBound` flows,
    // those started `ownProbeAge` or longer ago go before the next is stored.
    void noteOwnProbeFlow(const platform::UUID& flow, platform::Date at);
    // Removes the flow's entry and answers its start, in one hold of the lock.
    std::optional<platform::Date> takeOwnProbeFlow(const platform::UUID& flow);
    void removeOwnProbeFlow(const platform::UUID& flow);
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

    // Programs of the secure connection, by program key: what the user
    // decided, under which signer and path, and what awaits a decision.
    std::optional<SecureConnectionApp::State> proposeClient(const std::string& key,
                                                            const std::optional<std::string>& signer,
                                                            const std::optional<std::string>& path, bool notBundle,
                                                            bool heldBack);
    bool clientDecision(const std::optional<AppIdentity>& identity, bool isVPNClient);
    std::optional<SecureConnectionApp::State> clientState(const std::optional<AppIdentity>& identity);
    bool isClientApp(const std::optional<AppIdentity>& identity);
    bool isAllowedClient(const std::string& key);
    bool isKnownClientLocked(const std::string& key) const;
    // Runs `ask` with `lock` held, for a neighbour's one read of a `…Locked` member.
    template <typename Ask>
    auto withLock(Ask ask) {
        std::lock_guard hold(lock);
        return ask(*this);
    }
    // Whether the user decided anything about the program yet.
    bool hasClientDecision(const std::string& key);
    void decide(const std::string& key, std::optional<SecureConnectionApp::State> state);
    std::vector<SecureConnectionApp> secureConnectionApps();
    static std::vector<SecureConnectionApp> decidedApps(const std::filesystem::path& memoryFile);
    int64_t adopt(const std::vector<SecureConnectionApp>& apps);

    // VPN clients and the programs holding tunnels.
    void learnVPNClient(const AppIdentity& identity);
    void noteTunnelHolders(const std::vector<TunnelOwners::Owner>& owners);
    bool isTunnelAppLocked(const AppIdentity& identity) const;
    bool hasVPNTransportLocked(const std::string& prefix) const;

    // Server endpoints of VPN clients, by transport key ("program address
    // port"), each with the time it was last learned or seen in use.
    void learnServerRoute(const std::string& key, const std::string& address, const std::string& port, bool udp);
    void learnUDPEndpoint(const std::optional<std::string>& key, const std::string& address, const std::string& port);
    void learnTCPEndpoint(const std::string& key, const std::string& address, const std::string& port);
    bool isVPNTransportLocked(const std::string& transport, bool udp) const;
    // Whether "program address port" is a remembered VPN transport.
    bool hasVPNTransport(const std::string& transport);
    bool hasClientEndpoint(const std::optional<std::string>& key, const std::string& address);
    // The endpoints known when the filter started, for the system rules.
    std::vector<Endpoint> clientTransports();
    // "address port" of every remembered endpoint.
    std::set<std::string> clientEndpoints();
    // Confirms endpoints in use (at most daily) and forgets those unused for
    // 30 days, never in the first 600 s of the process.
    void forgetOldEndpoints(const std::set<std::string>& endpointsInUse, const std::set<std::string>& programsInUse,
                            platform::Date now, std::optional<bool> mayForget = std::nullopt);

    // Program flows carried into the tunnel, by endpoint key and by host,
    // each fresh for 10 s, so that the VPN client's flow carrying one can be
    // paired with it: by the ClientHello random where it decides, else by
    // host, endpoint and time. Results are copies.
    void recordCarrier(const std::optional<std::string>& address, const std::optional<std::string>& port, bool udp,
                       const std::optional<AppIdentity>& identity, const std::optional<std::string>& host,
                       const std::optional<platform::Bytes>& hello, bool helloRead,
                       const std::optional<platform::UUID>& flow, platform::Date now,
                       const std::vector<Forebear>& forebears, const std::optional<std::string>& launchedBy,
                       bool probe);
    void findCarrier(const platform::UUID& flow, const std::optional<std::string>& address,
                     const std::optional<std::string>& port, bool udp, const std::optional<std::string>& host);
    void forgetCarriers(const platform::UUID& flow, const std::optional<std::string>& address,
                        const std::optional<std::string>& port, bool udp, const std::optional<std::string>& host);
    void noteCarried(const std::string& address, const std::string& port, bool udp,
                     const std::vector<std::string>& names, platform::Date now);
    bool isFreshlyCarried(const std::optional<std::string>& address, const std::optional<std::string>& port,
                          bool udp, const std::optional<std::string>& name, platform::Date now);
    bool awaitsHello(const std::string& address, const std::string& port, bool udp, platform::Date now);
    std::optional<Carrier> pairHello(const std::optional<std::string>& host, const std::optional<std::string>& address,
                                     const std::optional<std::string>& port, bool udp,
                                     const std::optional<platform::Bytes>& hello, platform::Date now);
    std::optional<Carrier> carrierForHello(const platform::Bytes& hello, platform::Date now);
    std::optional<Carrier> carrierForTCP(const std::string& host, const std::optional<std::string>& address,
                                         const std::optional<std::string>& port,
                                         const std::optional<platform::Bytes>& hello, platform::Date now);
    bool isUncarriedHello(const std::optional<std::string>& host, const std::optional<std::string>& address,
                          const std::optional<std::string>& port, const platform::Bytes& hello,
                          const std::optional<Carrier>& current, platform::Date now);
    // A copy of the carrier recorded last under the endpoint, however old.
    std::optional<Carrier> lastCarrier(const std::string& address, const std::string& port, bool udp);
    // Whether a program flow to the endpoint went into the tunnel in the last 10 s.
    bool hasRecentCarrier(const std::string& address, const std::string& port, bool udp);
    // Both expect the caller to hold `intoTunnelLock`.
    void updateCarriersIntoTunnelLocked(const Carrier& carrier, const platform::UUID& flow);
    bool wasCarriedIntoTunnelLocked(const std::optional<std::string>& name, platform::Date since) const;

    // Looks whether the system's own VPN carries the default route, at most
    // once in 30 s while the route stays; a new one is a program of the secure
    // connection, allowed unless the user decided otherwise.
    void checkNativeVPN();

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

    // Earlier than any date the state is given: sweeps are due at once.
    static constexpr platform::Date distantPast{-1e300};
    static constexpr double longestPause = 366 * 86400.0;
    static constexpr double memorySaveDelay = 0.5;
    static constexpr double repeatWindow = 60;
    static constexpr size_t eventsKept = 100;
    static constexpr size_t eventsReported = 50;
    static constexpr int64_t eventsAtStart = 50;
    static constexpr double routeMarkWindow = 30;
    static constexpr double signInBlockWindow = 120;
    static constexpr size_t proposalsKept = 50;
    static constexpr size_t transportsKept = 50;
    static constexpr double carrierWindow = 10;
    static constexpr size_t carriersPerList = 8;
    static constexpr size_t sweepAbove = 2000;
    static constexpr size_t hellosBound = 8192;
    static constexpr double freshlyCarriedWindow = 0.05;
    static constexpr double quietStart = 600;
    static constexpr double confirmInterval = 86400;
    static constexpr double unusedEndpointLimit = 30 * 86400.0;
    static constexpr double nativeLookInterval = 30;
    static constexpr double reportNoteWindow = 600;
    static constexpr double lookupPastWindow = 120;
    static constexpr size_t lookupsPastKept = 20;
    static constexpr double aliasWindow = 3600;
    static constexpr size_t aliasesBound = 4096;
    static constexpr double clientOwnNameWindow = 600;
    static constexpr size_t clientOwnNamesBound = 255;
    static constexpr size_t ownProbesBound = 256;
    static constexpr double ownProbeAge = 60;

private:
    // On the save queue: writes the memory if a save is waiting.
    void writeMemoryIfPending();
    using RouteMarks = std::map<std::string, RouteMark>;

    // What the files gave at start-up.
    struct StartingPoint {
        FilterConfig config;
        bool readInPart = false;
        bool decoded = false;
        Memory memory;
    };
    FilterState(FilterEnvironment environment, platform::Clock& clock, std::shared_ptr<StateFolder> folder,
                Neighbours neighbours, StartingPoint start);
    static StartingPoint readStartingPoint(const std::shared_ptr<StateFolder>& folder);

    bool awaitsClientLocked() const;
    static double clampedPause(double seconds);
    void cancelRevertLocked();
    void armRevertLocked(double seconds);
    void revertWhenDue(uint64_t pause);
    // The two halves of a mode change: the switch, under `lock`, and what
    // follows it with no lock held.
    void switchModeLocked(Policy::Mode mode, double pause);
    void afterModeChange(Policy::Mode mode, double pause);
    void notifyRulesChange();
    void tellAddOn();
    // What the filter builds from a configuration's texts and switches.
    struct Compiled {
        Policy policy;
        Policy basic;
        std::shared_ptr<const FilterConfig::LeadingNames> resolverNames;
    };
    // Lists `kept` are taken as they are, and with the allow list the
    // resolver's names `keptNames` (when there are any), not built again.
    Compiled compile(const FilterConfig& config, const ConfigLists::Kept& kept = {},
                     std::shared_ptr<const FilterConfig::LeadingNames> keptNames = nullptr) const;
    // On the save queue: writes `config` with its list texts, those handed
    // over by the last apply or else the file's own, checked by their digests.
    void writeConfig();
    std::optional<FilterConfigTexts::Texts> textsOnFile(const FilterConfigTexts::Digests& digests) const;
    std::string configLineLocked() const;
    void addToCountLocked(const std::string& name, int64_t amount);
    std::vector<std::string> tunnelOwnerNames();
    struct ProgramKey {
        std::string key;
        std::optional<std::string> path;  // recorded with the key
    };
    std::optional<ProgramKey> programKey(const AppIdentity& identity) const;
    bool isOwnTeam(const std::optional<std::string>& team) const;
    std::optional<SecureConnectionApp::State> teamDecisionLocked(const std::string& key,
                                                                 const std::string& signer) const;
    void forgetDecidedLocked(const std::string& key);
    Carrier* flowsCarrierLocked(const platform::UUID& flow, const std::optional<std::string>& key,
                                const std::optional<std::string>& host);
    void sweepCarriersLocked(platform::Date now);
    bool forgetTransportsLocked(const std::string& key);
    using Transports = std::map<std::string, platform::Date>;
    bool insertTransportLocked(std::optional<Transports>& table, const std::string& transport);
    void notifyDecisionChange(bool awaitedBefore, bool awaitedAfter, bool transportsGone, bool routeAnew);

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

    const platform::Logger log;

    // Guarded by `lock`. `config` holds no list texts: the policies hold
    // them compiled, `listDigests` tells them unchanged on the next apply,
    // and the file keeps them; `unsavedTexts` holds an apply's texts until
    // the save queue has written them (never in a state without a file).
    FilterConfig config;
    FilterConfigTexts::Digests listDigests;
    std::optional<FilterConfigTexts::Texts> unsavedTexts;
    Policy policy;
    Policy basicPolicy;
    std::shared_ptr<const FilterConfig::LeadingNames> leadingNames;
    Memory memory;
    std::deque<FilterEvent> events;  // oldest first
    std::map<std::string, platform::Date> heldAt;
    std::map<std::string, int64_t> counts;
    const platform::Date startedAt;
    std::optional<platform::Date> revertAt;
    std::optional<platform::DispatchWorkItem> revertWork;
    std::optional<Policy::Mode> revertBack;
    uint64_t pauseCount = 0;  // tells a pause's own revert from one of an earlier pause
    bool keepsStoredConfig = false;
    // The file holds `config` as it stands: read whole at start, or saved since.
    bool configOnFile = false;
    std::function<void()> rulesChange;
    // Where the default route ran and when, at the last look for the system's own VPN.
    struct NativeLook {
        std::optional<std::string> route;
        platform::Date at;
    };
    std::optional<NativeLook> nativeLook;
    std::vector<platform::Date> lookupsPastAt;
    std::map<std::string, platform::Date> hiddenBlockedAt;
    std::map<std::string, platform::Date> unseenByClosedAt;
    std::map<std::string, platform::Date> aliases;
    std::optional<platform::Date> signInBlockedAt;
    std::optional<TunnelGuard::Owner> signInBlockedWindow;
    std::set<std::string> strongHeld;
    bool filtering = false;
    bool rulesFailed = false;
    bool savePending = false;
    bool configSavePending = false;
    std::optional<std::set<std::string>> endpointsAtStart;

    // Guarded by `intoTunnelLock`.
    std::map<std::string, std::vector<Carrier>> intoTunnel;
    platform::Date intoTunnelSwept = distantPast;
    std::map<platform::Bytes, HelloSeen, ByteOrder> helloSeen;
    platform::Date helloOverflowAt = distantPast;
    std::map<std::string, std::vector<Carrier>> intoTunnelHosts;
    std::map<std::string, platform::Date> carriedAt;
    RouteMarks viaServerAt;
    RouteMarks directAt;
    platform::Date routesSwept = distantPast;
    std::map<platform::UUID, platform::Date> ownProbeFlows;
    std::optional<platform::Date> ownProbeCarriedAt;
    std::map<std::string, platform::Date> clientOwnNamed;

    const double startedUptime;
    const platform::DispatchQueue saving;
};

}  // namespace fenwarden
