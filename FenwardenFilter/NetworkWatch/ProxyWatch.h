#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ProcessInstance.h"
#include "FenwardenRules/Proxy/ProxySettings.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Date.h"

namespace platform {
class ProcessExitSource;
}

namespace fenwarden {

// Knows the proxies the system's proxy settings name and where they are
// (this machine's loopback, one of its addresses, the local network, the
// internet), who holds those on this machine, whether connections to the
// loopback ones reach the filter, and what the status report says of them.
//
// Thread-safe. One mutex, `lock`, guards every table; the flow filter holds
// it itself around `clientAt`, `udpRelayAt` and `noteHolder`. Name
// resolution, the self-check and owner scans run on the serial queue "proxy
// watch"; neither `changed` nor any neighbour is called with `lock` held.
class ProxyWatch {
public:
    enum class Place { loopback, ownAddress, lan, internet };

    struct Entry {
        ProxyPair pair;
        std::string address;  // canonical text
        Place place = Place::internet;

        bool operator==(const Entry&) const = default;
    };

    // Who holds a proxy; `name` names the client, or the program when known.
    struct Holder {
        enum class Kind { client, program, unknown, device, internet };
        Kind kind = Kind::unknown;
        std::optional<std::string> name;

        bool operator==(const Holder&) const = default;
    };

    // The proxy a flow goes to, and its holder.
    struct Found {
        ProxyPair pair;
        Holder holder;

        bool operator==(const Found&) const = default;
    };

    // The summary for the status report.
    struct State {
        std::optional<std::string> client;     // the allowed program holding a proxy here
        std::optional<std::string> unchecked;  // "autoConfig", "unseen" or none
        std::optional<std::string> owner;      // another program holding a proxy here
        bool elsewhere = false;                // a proxied flow went elsewhere within 600 s

        bool operator==(const State&) const = default;
    };

    // The single process listening on a port of this machine.
    struct Owner {
        ProcessInstance process;
        AppIdentity app;
        bool signs = false;  // shows a sign of being a program of a secure connection
    };

    // Everything the watch asks outside itself; `standard()` gives the
    // system's answers, tests replace any of them.
    struct Neighbours {
        // Addresses of this machine's tunnels and real networks.
        std::function<std::set<std::string>()> ownAddresses;
        // The system resolver's addresses of a name, in its order.
        std::function<std::vector<std::string>(const std::string& host)> resolveName;
        std::function<bool()> sandboxed;
        std::function<std::optional<std::string>()> ownTeam;
        // The ids of the processes listening on TCP on each wanted port.
        std::function<std::map<uint16_t, std::set<int32_t>>(const std::set<uint16_t>& ports)> listeners;
        // A process's start, in `ProcessInstance`'s unit; none when it is gone.
        std::function<std::optional<uint64_t>(int32_t pid)> started;
        std::function<AppIdentity(int32_t pid)> identify;
        std::function<bool(const AppIdentity&)> ownsTunnel;
        // The filter state's memory of programs of the secure connection.
        std::function<bool(const std::string& name)> isAllowedClient;
        std::function<bool(const AppIdentity&)> isTunnelApp;
        std::function<bool(const std::string& prefix)> hasVPNTransport;
        std::function<bool(const std::string& name)> isKnownClient;
        // Calls `exited` once on `queue` when the process ends.
        std::function<std::shared_ptr<platform::ProcessExitSource>(int32_t pid, platform::DispatchQueue queue,
                                                                   std::function<void()> exited)>
            watchExit;

        // Put together in FilterAssembly: they reach up to the filter state.
        static Neighbours standard();
    };

    ProxyWatch(Neighbours neighbours, platform::Logger log);
    virtual ~ProxyWatch();
    ProxyWatch(const ProxyWatch&) = delete;
    ProxyWatch& operator=(const ProxyWatch&) = delete;

    static ProxyWatch& shared();

    // New settings: rebuilds the endpoints, at once when every host is an
    // address, else on the queue after name resolution.
    void update(const ProxySettings& settings);

    // The proxy a flow goes to, with its holder; never waits.
    std::optional<Found> found(const std::optional<std::string>& ip, const std::optional<std::string>& host,
                               const std::optional<std::string>& port);
    // The endpoints the system rules cover, sorted by address then port text.
    std::vector<std::pair<std::string, std::string>> endpoints(bool includingOwn) const;
    // Every proxy host and every address it resolved to.
    std::set<std::string> names() const;
    // Sets, under `lock`, what is called after the endpoints or settings changed.
    void onChange(std::function<void()> callback);

    // Tries each loopback endpoint that turned up since the last check.
    void startSelfCheck();
    // A new flow of the filter's own process.
    void noteSelfCheckFlow(const std::optional<std::string>& host, const std::optional<std::string>& port);

    // Notes when proxied flows were held by a client or went elsewhere; the
    // caller holds `lock`.
    void noteHolder(const Holder& holder, platform::Date at);
    // Less than `seconds` lie between the date and now.
    static bool isFresh(const std::optional<platform::Date>& date, double seconds);
    // A UDP relay was noted within 10 s, or (without `tunnelDefault`) a
    // client holds a proxy here.
    bool udpRelayActive(bool tunnelDefault, platform::Date now);

    virtual State state(platform::Date now, bool sandboxed);

    // Who holds a proxy on this machine's port; may start an owner look.
    Holder holder(const std::string& port, platform::Date now);

    mutable std::mutex lock;
    std::optional<platform::Date> clientAt;    // last proxied flow held by a client
    std::optional<platform::Date> udpRelayAt;  // last UDP relay through a local proxy

protected:
    // For fakes that answer from their own tables.
    ProxyWatch();

private:
    struct Tables {
        std::map<std::string, Entry> entries;
        std::map<std::string, Entry> byName;
        std::set<std::string> ownNames;
    };

    void rebuild(const ProxySettings& settings, uint64_t generation);
    Tables buildTables(const ProxySettings& settings) const;
    std::vector<std::string> resolve(const std::string& host) const;
    static Place place(const std::string& address, const std::set<std::string>& own);
    // A port's decimal text with an optional sign; none when it does not fit 16 bits.
    static std::optional<uint16_t> portNumber(const std::string& text);

    std::vector<Entry> selfCheckTargetsLocked();
    void runSelfCheck(const std::vector<Entry>& targets);
    void judgeSelfCheck(const std::vector<Entry>& targets);
    static void connectOnce(const std::string& address, const std::string& port);
    // Runs `work` on the queue, unless the watch is gone by then.
    void onQueue(std::function<void()> work, double after = 0);

    std::optional<std::string> clientName();
    std::set<std::string> ownPortsLocked() const;
    bool shouldLookLocked(platform::Date now);
    void lookOwners();
    void scanOwners(const std::set<uint16_t>& ports);
    bool showsSigns(const AppIdentity& app) const;
    void watchExits(const std::map<std::string, Owner>& found);
    void forgetOwnerLocked(int32_t pid, uint64_t started);

    const Neighbours neighbours;
    const platform::Logger log;
    const platform::DispatchQueue queue{"proxy watch"};
    // Queued work holds it weakly and does nothing once the watch is gone.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    ProxySettings settings;
    uint64_t generation = 0;
    Tables tables;
    std::map<std::string, Owner> owners;
    std::map<int32_t, std::shared_ptr<platform::ProcessExitSource>> exits;
    std::optional<platform::Date> nextLook;  // none: the distant past
    double lookGap = 10;
    bool looking = false;
    std::optional<platform::Date> elsewhereAt;
    std::set<std::string> checked;
    std::set<std::string> seen;
    bool unseen = false;
    std::function<void()> changed;
};

// The holder's case as the block log names it.
std::string_view toString(ProxyWatch::Holder::Kind kind);

}  // namespace fenwarden
