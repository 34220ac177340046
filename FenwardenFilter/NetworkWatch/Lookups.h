#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenRules/Events/FilterEvent.h"
#include "FenwardenRules/Lineage/Forebear.h"
#include "FenwardenRules/Policy/Policy.h"
#include "Platform/ContentFilter/NEFilterSocketFlow.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Data/UUID.h"
#include "Platform/Logging/Logger.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

class FilterAddOn;
struct DNSMessage;

// DNS lookups carried in filter flows: which flows are lookups, the question
// a query asks, the judgement of lookups the policy does not allow, the
// questions noted per flow and the answers learned into the looked-up names.
//
// Keeps no state: every call reads the services of `Services` at that
// moment, each taking its own lock for one read or update; no two locks are
// held at once.
class Lookups {
public:
    struct Asker {
        AppIdentity app;
        AppIdentity sender;
        std::vector<Forebear> forebears;
    };

    enum class Beside { notBeside, globalServer, otherServer };

    // What the lookups read and note; `standard()` gives the shared services.
    struct Services {
        std::function<Policy()> policy;
        std::function<bool()> blocks;
        std::function<std::shared_ptr<FilterAddOn>()> addOn;
        // The filter state's memory of programs of the secure connection.
        std::function<bool(const AppIdentity& app, bool tunnelApp)> clientDecision;
        std::function<void(const AppIdentity& app)> askClientState;
        std::function<bool(const AppIdentity& app)> isRecordedTunnelApp;
        std::function<bool(const std::string& prefix)> hasVPNTransport;
        std::function<bool(const std::string& key)> isKnownClient;
        std::function<bool(const AppIdentity& app)> holdsTunnel;
        std::function<std::optional<std::string>()> ownTeam;
        // Who asks: the identity a token names, the flow filter's separate
        // app token of a flow sent by `sender`, and the lineage of a token's
        // process.
        std::function<AppIdentity(const std::optional<platform::Bytes>& token)> identify;
        std::function<std::optional<platform::Bytes>(const platform::NEFilterSocketFlow& flow,
                                                     const AppIdentity& sender)>
            separateAppToken;
        std::function<std::vector<Forebear>(platform::ByteSpan token)> forebears;
        // Lineage rules: whether they are in force, and the programs of the
        // secure connection the user allowed.
        std::function<bool()> inherits;
        std::function<bool(const std::string& key)> isAllowedClient;
        // Aliases of answers for listed names, kept 3600 s.
        std::function<bool(const std::string& name)> isRecentAlias;
        std::function<void(const std::vector<std::string>& names)> noteAliases;
        // The report's marks and events.
        std::function<void()> noteSignInBlocked;
        std::function<void()> noteLookupPast;
        std::function<void(const FilterEvent& event)> rememberEvent;
        std::function<void(const FilterEvent& event)> appendToBlockLog;
        // The captive-network sign-in check of the asker.
        std::function<bool(const AppIdentity& app, const AppIdentity& sender)> isSignInCheck;
        // Network facts.
        std::function<bool(const std::string& address)> isServer;
        std::function<bool(const std::string& address)> isGlobalServer;
        std::function<bool()> defaultIsTunnel;
        std::function<double()> tunnelsChangedAt;  // uptime of the last change of tunnel addresses
        std::function<double()> uptime;
        std::function<platform::Date()> now;
        // Stores of questions and answers.
        std::function<void(const DNSMessage& message, const platform::UUID& flow, platform::Date at)> noteAsked;
        std::function<bool(const DNSMessage& message, const platform::UUID& flow, platform::Date now)> answered;
        std::function<void(const std::vector<std::string>& addresses, const std::string& name)> rememberNames;

        // Put together in FilterAssembly: they reach up to the filter state.
        static Services standard();
    };

    explicit Lookups(Services services, platform::Logger log);
    static Lookups& shared();

    // A flow to port "53" of a server other than the loopback's, that the
    // policy judges; `isSystemResolverFlow` tells whether the flow comes
    // from the system's resolver.
    bool isLookup(const std::string& host, const std::string& port, const Policy& policy,
                  const std::function<bool()>& isSystemResolverFlow) const;
    // The server is one of the system's DNS servers, or the flow comes from its resolver.
    bool isSystemServer(const std::string& server, const std::function<bool()>& isSystemResolverFlow) const;
    // The system's resolver, by its identity.
    static bool isSystemResolver(const AppIdentity& identity);

    // Who asks: the app the flow is made for, the process that sent it, and
    // the app's forebears when lineage rules can concern it.
    Asker asker(const platform::NEFilterSocketFlow& flow) const;
    // The question name of a query; none for anything else.
    static std::optional<std::string> name(platform::ByteSpan data, bool tcp);
    // The discovery of an encrypted resolver while the add-on reads answers.
    bool refusesDiscovery(const std::optional<std::string>& name, const std::optional<std::string>& server) const;
    Policy::Decision decision(const std::optional<std::string>& name, std::optional<Policy::Path> path,
                              const Asker& asker) const;
    // For a lookup the decision does not allow: logs and records it, and
    // answers whether it passes (only while observing).
    bool verdict(const std::optional<std::string>& name, const std::optional<std::string>& server,
                 std::optional<Policy::Path> path, const Asker& asker) const;
    Beside besideTunnel(const std::optional<std::string>& server, std::optional<Policy::Path> path, bool ruled) const;

    void noteQuestion(platform::ByteSpan data, bool tcp, const platform::UUID& flow) const;
    // Learns a response; with a flow only when it answers a question of that flow.
    void learn(platform::ByteSpan data, bool tcp, const std::optional<platform::UUID>& flow) const;
    void noteAliases(const DNSMessage& message) const;

    // The program belongs to a secure connection.
    bool isTunnelApp(const AppIdentity& app) const;

private:
    static std::optional<DNSMessage> message(platform::ByteSpan data, bool tcp);
    std::optional<InheritedRule> inheritedRule(const Policy& policy, const Asker& asker) const;
    bool lineageConcerns(const AppIdentity& app) const;

    const Services services;
    const platform::Logger log;
};

}  // namespace fenwarden
