/*
 * Serves the control calls that reach the daemon's exported object. One static table pairs each
 * selector with its argument kinds, reply kind, access rule and handler; it both yields the
 * declared interface and drives the dispatch. A call is looked up there, its rule is checked
 * against the calling account and the recorded owner, and then the handler unpacks the arguments
 * and forwards to the filter or to the add-on, which may be absent. The recorded owner is state
 * the rules share, used under the owner's own lock. Handlers leave the rule to the dispatch, so a
 * call must enter through it.
 */
#include "FilterExtension/Host/IPCServer.h"

#include <utility>

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "FenwardenFilter/FilterState/ControlServer.h"
#include "FilterExtension/Host/FullFilter.h"
#include "FilterExtension/Host/StatusFromReport.h"
#include "FilterExtension/Records/RecordCoding.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

using platform::Bytes;
using platform::XPCKind;
using platform::XPCReply;
using platform::XPCValues;

// One table row. The kinds in `arguments` must match, by position, what the handler takes out with
// std::get, because a wrong type there throws instead of answering.
struct IPCServer::Method {
    const char* selector;
    std::vector<XPCKind> arguments;
    XPCKind reply;
    Rule rule;
    Handler handler;
};

namespace {

constexpr std::string_view emptyList = "[]";

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The overload picks the kind of the reply, so a handler must pass a bool where its row says flag
// and Bytes where it says data.
void answer(const XPCReply& reply, bool done) { reply({done}); }
void answer(const XPCReply& reply, Bytes document) { reply({std::move(document)}); }

template <typename Record>
void answerRecord(const XPCReply& reply, const Record& record) {
    answer(reply, bytesOf(encodeRecord(record)));
}

// Holds its own copy of the reply, so the add-on can answer after the handler has returned.
FullControl::DataReply dataReply(const XPCReply& reply) {
    return [reply](Bytes document) { answer(reply, std::move(document)); };
}

// Both overloads return views into the argument, without a copy. What has to outlive the call, or
// is passed on as a string, is copied first.
std::string_view textOf(const platform::XPCValue& value) { return std::get<std::string>(value); }
std::string_view textOf(const Bytes& data) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size());
}

// Keeps no state and looks the shared instances up on each call. The block log comes from its own
// object, not from the filter state.
class SharedFilter final : public IPCServer::Filter {
public:
    void apply(FilterConfig config) override { FilterState::shared().apply(std::move(config)); }
    void setMode(Policy::Mode mode, double revertAfter) override { FilterState::shared().setMode(mode, revertAfter); }
    FilterState::Report report() override { return FilterState::shared().report(); }
    std::vector<SecureConnectionApp> secureConnectionApps() override {
        return FilterState::shared().secureConnectionApps();
    }
    void decide(const std::string& identifier, std::optional<SecureConnectionApp::State> state) override {
        FilterState::shared().decide(identifier, state);
    }
    void clearEvents() override { FilterState::shared().clearEvents(); }
    std::vector<FilterEvent> blockLog(int64_t limit) override { return BlockLog::shared().records(limit); }
    void holdFiles(const std::set<std::string>& keeping) override { FilterState::shared().holdFiles(keeping); }
    void returnFiles() override { FilterState::shared().returnFiles(); }
};

}  // namespace

std::shared_ptr<IPCServer::Filter> IPCServer::Filter::standard() { return std::make_shared<SharedFilter>(); }

// Adding a method means one row here and one handler. Selectors must stay unique, since the
// dispatch stops at the first match.
const std::vector<IPCServer::Method>& IPCServer::methods() {
    using K = XPCKind;
    // Lives as long as the process: calls may still arrive while it exits.
    static const auto* const table = new std::vector<Method>{
        {"setConfiguration:reply:", {K::data}, K::flag, Rule::change, &IPCServer::setConfiguration},
        {"setMode:revertAfter:reply:", {K::text, K::number}, K::flag, Rule::change, &IPCServer::setMode},
        {"statusWithReply:", {}, K::data, Rule::status, &IPCServer::status},
        {"secureConnectionAppsWithReply:", {}, K::data, Rule::read, &IPCServer::secureConnectionApps},
        {"decideSecureConnectionApp:state:reply:", {K::text, K::text}, K::flag, Rule::change,
         &IPCServer::decideSecureConnectionApp},
        {"clearLogWithReply:", {}, K::flag, Rule::change, &IPCServer::clearLog},
        {"blockLogWithLimit:reply:", {K::integer}, K::data, Rule::read, &IPCServer::blockLog},
        {"connectionsWithReply:", {}, K::data, Rule::read, &IPCServer::connections},
        {"trafficWithDays:reply:", {K::integer}, K::data, Rule::read, &IPCServer::traffic},
        {"trafficMonthsWithReply:", {}, K::data, Rule::read, &IPCServer::trafficMonths},
        {"addressesWithSpan:reply:", {K::text}, K::data, Rule::read, &IPCServer::addresses},
        {"clearTrafficWithReply:", {}, K::flag, Rule::change, &IPCServer::clearTraffic},
        {"launchedPrograms:reply:", {K::data}, K::data, Rule::read, &IPCServer::launchedPrograms},
        {"externalAddressWithSite:echo:reply:", {K::text, K::text}, K::data, Rule::read,
         &IPCServer::externalAddress},
        {"setSiteWatch:reply:", {K::data}, K::flag, Rule::change, &IPCServer::setSiteWatch},
        {"tamselSettingsWithReply:", {}, K::data, Rule::read, &IPCServer::tamselSettings},
        {"takeTamselProgramsWithReply:", {}, K::flag, Rule::change, &IPCServer::takeTamselPrograms},
        {"prepareRemovalWithReply:", {}, K::flag, Rule::removal, &IPCServer::prepareRemoval},
        {"cancelRemovalWithReply:", {}, K::flag, Rule::removal, &IPCServer::cancelRemoval},
        {"takeControlWithReply:", {}, K::flag, Rule::takeControl, &IPCServer::takeControl},
    };
    return *table;
}

platform::XPCInterface IPCServer::interface() {
    platform::XPCInterface made;
    for (const auto& method : methods()) made.add(method.selector, method.arguments, {method.reply});
    return made;
}

IPCServer& IPCServer::shared() {
    // Never freed, like every shared instance; the static holds the owner
    // itself, so a leak check sees the instance reachable.
    static const auto* const instance =
        new std::shared_ptr<IPCServer>(make(FullFilter::shared(), ControlOwner::shared(), Filter::standard()));
    return **instance;
}

// The constructor is private, so std::make_shared cannot reach it. Going through here also
// guarantees a shared owner, without which shared_from_this() in `server()` would throw.
std::shared_ptr<IPCServer> IPCServer::make(std::shared_ptr<FullControl> full, ControlOwner& owner,
                                           std::shared_ptr<Filter> filter) {
    return std::shared_ptr<IPCServer>(new IPCServer(std::move(full), owner, std::move(filter)));
}

IPCServer::IPCServer(std::shared_ptr<FullControl> full, ControlOwner& owner, std::shared_ptr<Filter> filter)
    : full(std::move(full)), owner(owner), filter(std::move(filter)) {}

std::shared_ptr<ControlServer> IPCServer::server() {
    // Held across the check and the making, so two first callers get the same listener.
    std::lock_guard guard(serverLock);
    if (!madeServer) madeServer = ControlServer::make(interface(), shared_from_this());
    return madeServer;
}

void IPCServer::invoke(const std::string& selector, const XPCValues& arguments, XPCReply reply) {
    for (const auto& method : methods()) {
        if (selector != method.selector) continue;
        if (passes(method.rule)) {
            (this->*method.handler)(arguments, reply);
        } else {
            refuse(method, reply);
        }
        // Leaves after the first match, whether handled or refused, so the failure below is sent
        // only for a selector without a row and no call is answered twice.
        return;
    }
    // The connection lets only the interface's selectors through.
    reply.fail();
}

// A refusal has the shape the caller expects: `setMode` gives NO, `traffic` gives zero bytes, and
// `blockLog` gives the same empty list as a limit of 0.
void IPCServer::refuse(const Method& method, const XPCReply& reply) {
    if (method.reply == XPCKind::flag) return answer(reply, false);
    answer(reply, method.handler == &IPCServer::blockLog ? bytesOf(emptyList) : Bytes());
}

// --- Access rules.

bool IPCServer::passes(Rule rule) {
    switch (rule) {
        case Rule::change: return callerMayChange();
        case Rule::read: return callerMayRead();
        case Rule::removal: return callerMayRemove();
        case Rule::status: return true;  // decides the reply's view instead
        case Rule::takeControl: return true;  // decided by the owner itself
    }
    // Reached only by a value outside the enumeration, which is denied. The switch has no default,
    // so a new rule needs its own case or it refuses its methods.
    return false;
}

// The first account other than root to make a change claims control. Root passes before the owner
// is looked at, so it neither needs nor records ownership. With 501 recorded, a change by 502 is
// refused.
bool IPCServer::callerMayChange() {
    const auto caller = owner.caller();
    if (!caller) return false;
    if (*caller == 0) return true;
    // One lock spans load, check and save; otherwise two accounts could both find no owner and
    // both try to claim.
    std::lock_guard guard(owner.lock);
    owner.loadLocked();
    if (!owner.owner) owner.saveLocked(*caller);
    // Compares two optionals. The caller is known to have a value here, so an owner that is still
    // empty does not match.
    return owner.owner == caller;
}

// Unlike a change, a read claims nothing: while no owner is recorded, any identified account may
// read and the record stays empty.
bool IPCServer::callerMayRead() {
    const auto caller = owner.caller();
    if (!caller) return false;
    if (*caller == 0) return true;
    std::lock_guard guard(owner.lock);
    owner.loadLocked();
    return !owner.owner || owner.owner == caller;
}

// Wider than reading: an administrator passes even when another account is the owner. With 501
// recorded, administrator 502 may prepare a removal but not change the mode. The read check has
// released the owner's lock before `isAdmin` is called.
bool IPCServer::callerMayRemove() {
    if (callerMayRead()) return true;
    const auto caller = owner.caller();
    return caller && owner.isAdmin(*caller);
}

bool IPCServer::callerIsElsewhere() {
    const auto caller = owner.caller();
    // A caller that could not be identified is not equal to 0, so it goes on to the comparison
    // below and counts as elsewhere once an owner is recorded.
    if (caller == uid_t(0)) return false;
    std::lock_guard guard(owner.lock);
    owner.loadLocked();
    return owner.owner && owner.owner != caller;
}

// --- Handlers, each after its rule passed.

void IPCServer::setConfiguration(const XPCValues& arguments, const XPCReply& reply) {
    auto config = FilterConfig::fromJSONText(textOf(std::get<Bytes>(arguments[0])));
    // Text that does not parse is answered NO before the filter is touched, so the configuration
    // in force stays.
    if (!config) return answer(reply, false);
    filter->apply(std::move(*config));
    answer(reply, true);
}

void IPCServer::setMode(const XPCValues& arguments, const XPCReply& reply) {
    const auto mode = parseMode(textOf(arguments[0]));
    if (!mode) return answer(reply, false);
    filter->setMode(*mode, std::get<double>(arguments[1]));
    answer(reply, true);
}

void IPCServer::status(const XPCValues&, const XPCReply& reply) {
    FilterStatus status = statusFromReport(filter->report());
    if (full) full->addStatus(status);
    // Comes after the add-on has filled in its part, so the recent events are cleared whoever put
    // them there. The offer to take control is made only in this view; the owner has nothing to
    // take over.
    if (callerIsElsewhere()) {
        status.recent.clear();
        status.elsewhere = true;
        const auto caller = owner.caller();
        if (caller && owner.isAdmin(*caller)) status.mayTakeControl = true;
    }
    answerRecord(reply, status);
}

void IPCServer::secureConnectionApps(const XPCValues&, const XPCReply& reply) {
    answerRecord(reply, filter->secureConnectionApps());
}

// Distinguishes an empty state, which reaches the filter as no state at all, from an unknown word,
// which is refused. Both texts are checked before `decide` is called.
void IPCServer::decideSecureConnectionApp(const XPCValues& arguments, const XPCReply& reply) {
    const std::string identifier(textOf(arguments[0]));
    const std::string_view stateText = textOf(arguments[1]);
    if (identifier.empty()) return answer(reply, false);
    std::optional<SecureConnectionApp::State> state;
    if (!stateText.empty()) {
        state = parseState(stateText);
        // A proposal is the filter's own finding, never the user's decision.
        if (!state || *state == SecureConnectionApp::State::proposed) return answer(reply, false);
    }
    filter->decide(identifier, state);
    answer(reply, true);
}

void IPCServer::clearLog(const XPCValues&, const XPCReply& reply) {
    filter->clearEvents();
    answer(reply, true);
}

void IPCServer::blockLog(const XPCValues& arguments, const XPCReply& reply) {
    const int64_t limit = std::get<int64_t>(arguments[0]);
    // Answered at once, so a limit of 0 or less reaches neither the queue nor the log.
    if (limit <= 0) return answer(reply, bytesOf(emptyList));
    // Reading the day files may take a while: not on the connection's queue.
    platform::DispatchQueue::global().async(
        [filter = filter, limit, reply] { answerRecord(reply, filter->blockLog(limit)); });
}

// Without an add-on, the methods it serves answer as a refusal would: zero bytes for data, NO for
// a flag. This one encodes its record here, while the documents below are replied to by the
// add-on.
void IPCServer::connections(const XPCValues&, const XPCReply& reply) {
    if (!full) return answer(reply, Bytes());
    answerRecord(reply, full->connections());
}

void IPCServer::traffic(const XPCValues& arguments, const XPCReply& reply) {
    if (!full) return answer(reply, Bytes());
    // The add-on now owes the reply; answering here as well would send a second one.
    full->trafficDays(std::get<int64_t>(arguments[0]), dataReply(reply));
}

void IPCServer::trafficMonths(const XPCValues&, const XPCReply& reply) {
    if (!full) return answer(reply, Bytes());
    full->trafficMonths(dataReply(reply));
}

void IPCServer::addresses(const XPCValues& arguments, const XPCReply& reply) {
    if (!full) return answer(reply, Bytes());
    full->addresses(std::string(textOf(arguments[0])), dataReply(reply));
}

void IPCServer::clearTraffic(const XPCValues&, const XPCReply& reply) {
    if (!full) return answer(reply, false);
    full->clearTraffic();
    answer(reply, true);
}

// The query is handed over still encoded, so reading it is left to the add-on.
void IPCServer::launchedPrograms(const XPCValues& arguments, const XPCReply& reply) {
    if (!full) return answer(reply, Bytes());
    full->launchedPrograms(std::get<Bytes>(arguments[0]), dataReply(reply));
}

void IPCServer::externalAddress(const XPCValues& arguments, const XPCReply& reply) {
    if (!full) return answer(reply, Bytes());
    full->externalAddress(std::string(textOf(arguments[0])), std::string(textOf(arguments[1])), dataReply(reply));
}

void IPCServer::setSiteWatch(const XPCValues& arguments, const XPCReply& reply) {
    if (!full) return answer(reply, false);
    const auto settings = decodeRecord<SiteWatchSettings>(textOf(std::get<Bytes>(arguments[0])));
    // Bytes that do not decode leave the site watch with its present settings.
    if (!settings) return answer(reply, false);
    full->setSiteWatch(*settings);
    answer(reply, true);
}

void IPCServer::tamselSettings(const XPCValues&, const XPCReply& reply) {
    if (!full) return answer(reply, Bytes());
    full->tamselSettings(dataReply(reply));
}

void IPCServer::takeTamselPrograms(const XPCValues&, const XPCReply& reply) {
    if (!full) return answer(reply, false);
    full->takeTamselPrograms();
    answer(reply, true);
}

// Holds the files with an empty set of exceptions. `cancelRemoval` is the counterpart that has
// them returned.
void IPCServer::prepareRemoval(const XPCValues&, const XPCReply& reply) {
    filter->holdFiles({});
    answer(reply, true);
}

void IPCServer::cancelRemoval(const XPCValues&, const XPCReply& reply) {
    filter->returnFiles();
    answer(reply, true);
}

// The rule lets each caller through to here, so this flag is the owner's verdict and not a mere
// acknowledgement.
void IPCServer::takeControl(const XPCValues&, const XPCReply& reply) { answer(reply, owner.takeControl()); }

}  // namespace fenwarden
