#include "FenwardenFilter/NetworkWatch/Lookups.h"

#include "FenwardenFilter/FilterState/BlockLog.h"
#include "FenwardenFilter/FilterState/FilterEnvironment.h"
#include "FenwardenFilter/FilterState/FilterLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/FlowFilter/FilterAddOn.h"
#include "FenwardenRules/Wire/DNSMessage.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

constexpr std::string_view discoveryName = "_dns.resolver.arpa";

std::optional<DNSMessage> message(platform::ByteSpan bytes, bool tcp) {
    if (tcp) bytes = bytes.size() < 2 ? platform::ByteSpan() : bytes.subspan(2);
    return DNSMessage::parse(bytes);
}

bool isTunnelApp(const AppIdentity& app) {
    return app.isTunnelProvider || app.appCarriesTunnelProvider;
}

}  // namespace

Lookups::Asker Lookups::asker(const platform::NEFilterSocketFlow& flow) {
    const auto& senderToken = flow.sourceProcessAuditToken() ? flow.sourceProcessAuditToken() : flow.sourceAppAuditToken();
    Asker asker;
    asker.sender = AppIdentity::fromToken(senderToken);
    asker.app = flow.sourceAppAuditToken() ? AppIdentity::fromToken(flow.sourceAppAuditToken()) : asker.sender;
    return asker;
}

std::optional<std::string> Lookups::name(platform::ByteSpan bytes, bool tcp) {
    const auto read = message(bytes, tcp);
    if (!read || !read->isQuery) return std::nullopt;
    return read->name;
}

bool Lookups::refusesDiscovery(const std::optional<std::string>& name, const std::optional<std::string>& server) {
    if (!name || !server) return false;
    const auto addOn = FilterEnvironment::addOn();
    if (!addOn || !addOn->readsAnswers()) return false;
    std::string normal = platform::text::asciiLowercased(*name);
    if (normal.ends_with('.')) normal.pop_back();
    if (normal != discoveryName || !addOn->refusesDiscovery(*server)) return false;
    FilterLog::main().info("discovery of an encrypted resolver refused: its answers are read for the routes");
    return true;
}

Policy::Decision Lookups::decision(const std::optional<std::string>& name, std::optional<Policy::Path> path,
                                   const Asker& asker) {
    FilterState& state = FilterState::shared();
    const Policy policy = state.currentPolicy();
    Policy::LookupFacts facts;
    if (name) facts.name = *name;
    facts.path = path;
    facts.builder = state.clientDecision(asker.app, isTunnelApp(asker.app));
    facts.deniedApp = policy.isDeniedApp(asker.app.identifier, asker.app.bundle);
    return policy.decideLookup(facts);
}

bool Lookups::verdict(const std::optional<std::string>& name, const std::optional<std::string>& server,
                      std::optional<Policy::Path>, const Asker& asker) {
    FilterState& state = FilterState::shared();
    const bool blocks = state.blocks();
    if (name) {
        FilterEvent event(platform::Clock::current().now(), Policy::lookupName(*name), std::nullopt, "53",
                          asker.app.shown(), blocks, 1, std::nullopt, std::nullopt);
        if (blocks) BlockLog::shared().append(event);
        std::lock_guard guard(state.lock);
        state.rememberLocked(event);
    }
    FilterLog::main().info("lookup %{public}s %{private,mask.hash}s via %{private,mask.hash}s for %{private,mask.hash}s",
                           blocks ? "blocked" : "would block", name.value_or("?"), server.value_or("-"),
                           asker.app.key().value_or("?"));
    return !blocks;
}

void Lookups::noteQuestion(platform::ByteSpan, bool, const platform::UUID&) {}

void Lookups::learn(platform::ByteSpan bytes, bool tcp, const std::optional<platform::UUID>&) {
    const auto read = message(bytes, tcp);
    if (!read || !read->isResponse) return;
    if (const auto addOn = FilterEnvironment::addOn()) addOn->answered(*read);
}

}  // namespace fenwarden
