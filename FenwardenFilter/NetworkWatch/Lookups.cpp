/*
 * Tells DNS lookups apart from other flows, works out who asks, and judges, records and learns
 * from them. `asker` gathers the identities once, and both `decision` and `verdict` take that
 * result; `decision` puts the facts before the policy, while `verdict` handles a refused lookup
 * and writes its event. On the other side, `noteQuestion` files a query under its flow, which has
 * to happen before `learn` can accept a response for the same flow. Nothing is kept here between
 * calls, so two reads of a service may differ; the methods read a value once where its uses must
 * agree.
 */
#include "FenwardenFilter/NetworkWatch/Lookups.h"

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenFilter/ProgramIdentity/SystemPrograms.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Text/Text.h"

namespace fenwarden {
namespace {

// Compared with a difference of two `uptime` readings, so changes of the wall clock do not matter.
constexpr double tunnelSettling = 10;

// The identifier alone is not enough, because another signer can choose the same one; the Apple
// signature has to hold as well.
bool isSystemProgram(const AppIdentity& app, std::string_view identifier) {
    return app.identifier == identifier && app.isAppleSigned();
}

bool isSignInAgent(const AppIdentity& app) {
    return isSystemProgram(app, SystemPrograms::captiveAgent) || isSystemProgram(app, SystemPrograms::signInWindow);
}

}  // namespace

Lookups::Lookups(Services services, platform::Logger log) : services(std::move(services)), log(std::move(log)) {}

// Built at the first call. As it is never destroyed, flows still being handled while the process
// exits can go on using it.
Lookups& Lookups::shared() {
    static auto* const lookups = new Lookups(Services::standard(), FilterLog::main());  // never freed
    return *lookups;
}

bool Lookups::isLookup(const std::string& host, const std::string& port, const Policy& policy,
                       const std::function<bool()>& isSystemResolverFlow) const {
    if (port != "53" || host.starts_with("127.") || host == "::1") return false;
    return policy.isLookup(host, [&] { return isSystemServer(host, isSystemResolverFlow); });
}

// The address is tried first and the flow's origin is asked only when that fails. A server without
// a canonical form depends on the flow alone.
bool Lookups::isSystemServer(const std::string& server, const std::function<bool()>& isSystemResolverFlow) const {
    const auto canonical = canonicalAddress(server);
    if (canonical && services.isServer(*canonical)) return true;
    return isSystemResolverFlow();
}

bool Lookups::isSystemResolver(const AppIdentity& identity) {
    return isSystemProgram(identity, SystemPrograms::resolver);
}

std::optional<DNSMessage> Lookups::message(platform::ByteSpan data, bool tcp) {
    if (tcp) {
        if (data.size() < 2) return std::nullopt;
        // DNS over TCP puts a two-byte length before each message; the parser expects the message
        // without it.
        data = data.subspan(2);
    }
    return DNSMessage::parse(data);
}

Lookups::Asker Lookups::asker(const platform::NEFilterSocketFlow& flow) const {
    // The process that sent the flow comes first; the app's token only stands in when there is
    // none.
    const auto& senderToken = flow.sourceProcessAuditToken() ? flow.sourceProcessAuditToken() : flow.sourceAppAuditToken();
    Asker asker;
    asker.sender = services.identify(senderToken);
    const auto appToken = services.separateAppToken(flow, asker.sender);
    asker.app = appToken ? services.identify(appToken) : asker.sender;
    // The lineage must be that of the process named in `asker.app`. With a separate app token, the
    // sender's token would give the forebears of another process.
    const auto& lineageToken = appToken ? appToken : senderToken;
    if (lineageConcerns(asker.app) && lineageToken) asker.forebears = services.forebears(*lineageToken);
    return asker;
}

// The filter state's decision comes last: it may propose an unknown program
// of a secure connection to the user.
bool Lookups::lineageConcerns(const AppIdentity& app) const {
    // The early exits keep `clientDecision` from being asked about programs whose lineage does not
    // matter. A program without a key skips the allowed test and goes on.
    if (app.isOwn(services.ownTeam())) return false;
    const auto key = app.key();
    if (key && services.isAllowedClient(*key)) return false;
    if (!services.inherits()) return false;
    return !services.clientDecision(app, isTunnelApp(app));
}

std::optional<std::string> Lookups::name(platform::ByteSpan data, bool tcp) {
    const auto query = message(data, tcp);
    if (!query || query->isResponse) return std::nullopt;
    return query->name;
}

bool Lookups::refusesDiscovery(const std::optional<std::string>& name, const std::optional<std::string>& server) const {
    if (!name || !server) return false;
    const auto addOn = services.addOn();
    if (!addOn || !addOn->readsAnswers()) return false;
    std::string lowered = platform::text::lowercased(*name);
    // A fully qualified name may end in a dot, so "_DNS.Resolver.arpa." becomes
    // "_dns.resolver.arpa" and matches.
    if (lowered.ends_with('.')) lowered.pop_back();
    if (lowered != "_dns.resolver.arpa" || !addOn->refusesDiscovery(*server)) return false;
    log.info("discovery of an encrypted resolver refused: its answers are read for the routes");
    return true;
}

std::optional<InheritedRule> Lookups::inheritedRule(const Policy& policy, const Asker& asker) const {
    return policy.inheritedRule(Forebear{asker.app.program(), asker.app.bundle}, asker.forebears);
}

Policy::Decision Lookups::decision(const std::optional<std::string>& name, std::optional<Policy::Path> path,
                                   const Asker& asker) const {
    // One copy of the policy serves the whole decision, so the inherited rule and the denial come
    // from the same rules.
    const Policy policy = services.policy();
    const bool inherited = inheritedRule(policy, asker).has_value();
    const bool builder = services.clientDecision(asker.app, isTunnelApp(asker.app));
    // Aliases are stored in the form `lookupName` gives, so the name is put into that form before
    // it is looked for.
    const bool alias = name && services.isRecentAlias(Policy::lookupName(*name));
    const bool denied = inherited || policy.isDeniedApp(asker.app.program(), asker.app.bundle);
    Policy::LookupFacts facts;
    if (name) facts.name = *name;
    facts.path = path;
    facts.builder = builder;
    facts.alias = alias;
    facts.deniedApp = denied;
    // Holds `asker` by reference and is valid only during this call; `facts` must not be kept
    // beyond it.
    facts.signIn = [this, &asker] { return services.isSignInCheck(asker.app, asker.sender); };
    return policy.decideLookup(facts);
}

bool Lookups::verdict(const std::optional<std::string>& name, const std::optional<std::string>& server,
                      std::optional<Policy::Path> path, const Asker& asker) const {
    // Read once, so that the event, the marks and the returned answer agree even if the mode
    // changes meanwhile.
    const bool blocks = services.blocks();
    const Policy policy = services.policy();
    const AppIdentity& program = asker.app;
    bool denied = policy.isDeniedApp(program.program(), program.bundle);
    // A program denied by its own rule is not searched for an inherited one, so its event names no
    // launcher.
    const auto inherited = denied ? std::nullopt : inheritedRule(policy, asker);
    const bool tunnelApp = isTunnelApp(program);
    // `denied` still means the program's own rule here; an inherited rule holds back only the
    // foreign root case, not a tunnel app.
    if (blocks && !denied && (tunnelApp || (program.isForeignRoot(services.ownTeam()) && !inherited)))
        services.askClientState(program);

    if (name) {
        FilterEvent event(services.now(), Policy::lookupName(*name), std::nullopt, "53", program.shown(), blocks, 1,
                          std::nullopt, std::nullopt);
        // Widened only now, after the client question above; from here on an inherited rule counts
        // like a direct one.
        denied = denied || inherited.has_value();
        const bool signIn = isSignInAgent(program);
        if (signIn && blocks) services.noteSignInBlocked();
        switch (besideTunnel(server, path, denied)) {
            case Beside::notBeside: event.excluded = false; break;
            case Beside::otherServer: event.bypassed = true; break;
            case Beside::globalServer:
                event.excluded = true;
                if (blocks && !signIn) services.noteLookupPast();
                break;
        }
        if (policy.listMode) event.listMode = std::string(toString(*policy.listMode));
        if (denied) {
            event.denied = true;
            // Depth counts from 1 for the nearest forebear: with three forebears, depth 2 reads
            // index 1. The bounds also keep depth 0 from becoming index -1.
            if (inherited && inherited->depth >= 1 && size_t(inherited->depth) <= asker.forebears.size())
                event.launchedBy = asker.forebears[size_t(inherited->depth) - 1].key();
        }
        if (program.isOwn(services.ownTeam())) event.own = true;
        // The block log takes only blocked events, while the memory of events also gets those seen
        // when merely observing.
        if (event.blocked) services.appendToBlockLog(event);
        services.rememberEvent(event);
    }
    log.info("lookup %{public}s %{private,mask.hash}s via %{private,mask.hash}s for %{private,mask.hash}s",
             blocks ? "blocked" : "would block", name.value_or("?"), server.value_or("-"),
             program.key().value_or("?"));
    return !blocks;
}

Lookups::Beside Lookups::besideTunnel(const std::optional<std::string>& server, std::optional<Policy::Path> path,
                                      bool ruled) const {
    // A lookup that a rule denies is explained by that rule, so it is never counted as going past
    // the tunnel.
    if (ruled || !path || *path == Policy::Path::tunnel || !services.defaultIsTunnel()) return Beside::notBeside;
    // Just after a change of tunnels, lookups may still use the earlier path. With a change at
    // uptime 100, a lookup at 109 is let off and one at 110 is judged.
    if (services.uptime() - services.tunnelsChangedAt() < tunnelSettling) return Beside::notBeside;
    const auto canonical = server ? canonicalAddress(*server) : std::nullopt;
    if (canonical && services.isGlobalServer(*canonical)) return Beside::globalServer;
    return Beside::otherServer;
}

void Lookups::noteQuestion(platform::ByteSpan data, bool tcp, const platform::UUID& flow) const {
    const auto query = message(data, tcp);
    if (!query || query->isResponse) return;
    services.noteAsked(*query, flow, services.now());
}

void Lookups::learn(platform::ByteSpan data, bool tcp, const std::optional<platform::UUID>& flow) const {
    const auto answer = message(data, tcp);
    if (!answer || !answer->isResponse) return;
    // Without a flow there is no question to match and the response is taken as it is.
    if (flow && !services.answered(*answer, *flow, services.now())) return;
    // Only this step needs addresses; a response with aliases alone still reaches the two steps
    // below.
    if (answer->name && !answer->addresses.empty())
        services.rememberNames(answer->addresses, Policy::lookupName(*answer->name));
    noteAliases(*answer);
    if (const auto addOn = services.addOn()) addOn->answered(*answer);
}

void Lookups::noteAliases(const DNSMessage& message) const {
    if (message.aliases.empty() || !message.name) return;
    const std::string name = Policy::lookupName(*message.name);
    const Policy policy = services.policy();
    if (policy.listMode != Policy::ListMode::allowlist) return;
    // Recent aliases count too, so chains are followed across answers: if listed a leads to b, a
    // later answer for b that leads to c gets c noted as well.
    if (!policy.list->contains(name) && !services.isRecentAlias(name)) return;
    std::vector<std::string> aliases;
    for (const auto& alias : message.aliases) aliases.push_back(Policy::lookupName(alias));
    services.noteAliases(aliases);
}

bool Lookups::isTunnelApp(const AppIdentity& app) const {
    if (services.holdsTunnel(app) || app.appCarriesTunnelProvider) return true;
    if (services.isRecordedTunnelApp(app)) return true;
    const auto key = app.key();
    // The space ends the key within the prefix; without it, "com.example.a" would also match an
    // entry of "com.example.ab".
    if (key && services.hasVPNTransport(*key + " ")) return true;
    // Being a known client is enough only for a foreign root program; others must meet one of the
    // tests above.
    return app.isForeignRoot(services.ownTeam()) && key && services.isKnownClient(*key);
}

}  // namespace fenwarden
