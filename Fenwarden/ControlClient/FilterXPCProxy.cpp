/*
 * Turns each control call into a message on the shared connection. A public method names its
 * selector, lists its arguments in the order of the selector's labels and picks callForData or
 * callForFlag by the type of answer it expects. Both lead to callFor, which gives the connection
 * one handler for the answer and one for failure. A call thus ends in the reply handler or the
 * error handler, so a caller that must go on in either case supplies both, as sendConfiguration
 * does with one shared completion.
 */
#include "Fenwarden/ControlClient/FilterXPCProxy.h"

#include "Platform/Control/XPCConnection.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

FilterXPCProxy::FilterXPCProxy(std::shared_ptr<platform::XPCConnection> connection, std::function<void()> onError)
    : connection(std::move(connection)), onError(std::move(onError)) {}

// The selector must be one whose first reply value has the type Value, since the handler takes
// that value out by type. The template is defined in this source file, so it can only be used from
// here.
template <typename Value>
void FilterXPCProxy::callFor(std::string_view selector, platform::XPCValues arguments,
                             std::function<void(Value)> reply) {
    // Neither handler captures the proxy itself: the reply is moved in and onError is copied, so
    // one proxy can serve several calls and need not outlive them for the handlers' sake.
    connection->call(
        selector, std::move(arguments),
        [reply = std::move(reply)](platform::XPCValues values) { reply(std::get<Value>(values.at(0))); },
        [onError = onError](platform::XPCError) {
            // An empty onError is allowed and makes a failed call end silently.
            if (onError) platform::DispatchQueue::main().async(onError);
        });
}

void FilterXPCProxy::callForData(std::string_view selector, platform::XPCValues arguments, DataReply reply) {
    callFor<platform::Bytes>(selector, std::move(arguments), std::move(reply));
}

void FilterXPCProxy::callForFlag(std::string_view selector, platform::XPCValues arguments, FlagReply reply) {
    callFor<bool>(selector, std::move(arguments), std::move(reply));
}

// Takes bytes already encoded; sendConfiguration makes them with encodeRequestData.
void FilterXPCProxy::setConfiguration(platform::Bytes configuration, FlagReply reply) {
    callForFlag("setConfiguration:reply:", {std::move(configuration)}, std::move(reply));
}

// A revertAfter of 0 asks for a mode without a return time, as turnOffForQuit does for its off.
void FilterXPCProxy::setMode(const std::string& mode, double revertAfter, FlagReply reply) {
    callForFlag("setMode:revertAfter:reply:", {mode, revertAfter}, std::move(reply));
}

void FilterXPCProxy::statusWithReply(DataReply reply) { callForData("statusWithReply:", {}, std::move(reply)); }

void FilterXPCProxy::secureConnectionAppsWithReply(DataReply reply) {
    callForData("secureConnectionAppsWithReply:", {}, std::move(reply));
}

void FilterXPCProxy::decideSecureConnectionApp(const std::string& identifier, const std::string& state,
                                               FlagReply reply) {
    callForFlag("decideSecureConnectionApp:state:reply:", {identifier, state}, std::move(reply));
}

void FilterXPCProxy::clearLogWithReply(FlagReply reply) { callForFlag("clearLogWithReply:", {}, std::move(reply)); }

void FilterXPCProxy::blockLogWithLimit(int64_t limit, DataReply reply) {
    callForData("blockLogWithLimit:reply:", {limit}, std::move(reply));
}

void FilterXPCProxy::connectionsWithReply(DataReply reply) {
    callForData("connectionsWithReply:", {}, std::move(reply));
}

void FilterXPCProxy::trafficWithDays(int64_t days, DataReply reply) {
    callForData("trafficWithDays:reply:", {days}, std::move(reply));
}

void FilterXPCProxy::trafficMonthsWithReply(DataReply reply) {
    callForData("trafficMonthsWithReply:", {}, std::move(reply));
}

void FilterXPCProxy::addressesWithSpan(const std::string& span, DataReply reply) {
    callForData("addressesWithSpan:reply:", {span}, std::move(reply));
}

void FilterXPCProxy::clearTrafficWithReply(FlagReply reply) {
    callForFlag("clearTrafficWithReply:", {}, std::move(reply));
}

// The query is encoded beforehand too, and the answer comes back as bytes still to be decoded.
void FilterXPCProxy::launchedPrograms(platform::Bytes query, DataReply reply) {
    callForData("launchedPrograms:reply:", {std::move(query)}, std::move(reply));
}

void FilterXPCProxy::externalAddressWithSite(const std::string& site, const std::string& echo, DataReply reply) {
    callForData("externalAddressWithSite:echo:reply:", {site, echo}, std::move(reply));
}

void FilterXPCProxy::setSiteWatch(platform::Bytes settings, FlagReply reply) {
    callForFlag("setSiteWatch:reply:", {std::move(settings)}, std::move(reply));
}

void FilterXPCProxy::tamselSettingsWithReply(DataReply reply) {
    callForData("tamselSettingsWithReply:", {}, std::move(reply));
}

void FilterXPCProxy::takeTamselProgramsWithReply(FlagReply reply) {
    callForFlag("takeTamselProgramsWithReply:", {}, std::move(reply));
}

// This and cancelRemovalWithReply are also reached through FilterRemovalCalls, so their signatures
// must stay those of that interface.
void FilterXPCProxy::prepareRemovalWithReply(FlagReply reply) {
    callForFlag("prepareRemovalWithReply:", {}, std::move(reply));
}

void FilterXPCProxy::cancelRemovalWithReply(FlagReply reply) {
    callForFlag("cancelRemovalWithReply:", {}, std::move(reply));
}

void FilterXPCProxy::takeControlWithReply(FlagReply reply) {
    callForFlag("takeControlWithReply:", {}, std::move(reply));
}

}  // namespace fenwarden
