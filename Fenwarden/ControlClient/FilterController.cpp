/*
 * Carries the daemon through installation and removal and publishes each stage in `setup`. An
 * activation goes from submitActivation() through requestFinished() to
 * enableFilterConfiguration(), which ends in ready or failed. A removal lets the daemon prepare,
 * stops it, removes the filter configuration and then answers the waiting completions. Both kinds
 * of service request report to requestFinished() and requestFailed(), which tell them apart by
 * `removing` alone, so that flag must be right before an answer arrives. Apart from this, one
 * numbered connection to the daemon is made on demand and dropped when lost.
 */
#include "Fenwarden/ControlClient/FilterController.h"

#include <charconv>
#include <limits>

#include "Fenwarden/ControlClient/DNSProxyControl.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/PeerCheck.h"
#include "Fenwarden/ControlClient/ServiceName.h"
#include "Fenwarden/PlatformUI/SavedConfigurations.h"
#include "Fenwarden/PlatformUI/ServiceManager.h"
#include "Fenwarden/PlatformUI/WindowWatch.h"
#include "FilterExtension/Records/ClientRequirement.h"
#include "FilterExtension/Records/FilterXPC.h"
#include "Platform/Control/XPCConnection.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/OnceFlag.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// How long a removal waits for the daemon to prepare before it stops it anyway.
constexpr double prepareRemovalLimit = 5.0;

using Kind = FilterController::Setup::Kind;

// A decimal integer with an optional sign and nothing else, else 0.
long long bundleVersionNumber(std::string_view text) {
    // from_chars takes no leading plus, so "+12" has to become "12" first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // One sign at most; from_chars reads a minus itself.
    if (text.empty() || text.front() == '+' || text.starts_with("-+") || text.starts_with("--")) return 0;
    long long number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Trailing characters and overflow both give 0: "12.3" stops at the dot, and a number too
    // large for long long sets `error`.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return number;
}

}  // namespace

// Equal versions replace, so "7" over "7" reinstalls. A version that isn't a plain integer counts
// as 0: a new "1.2" is refused over "5", but replaces another unreadable one.
ReplacementAction replacementAction(std::string_view existing, std::string_view newVersion) {
    return bundleVersionNumber(newVersion) >= bundleVersionNumber(existing) ? ReplacementAction::replace
                                                                             : ReplacementAction::cancel;
}

std::shared_ptr<FilterController> FilterController::make(Collaborators collaborators) {
    return std::shared_ptr<FilterController>(new FilterController(std::move(collaborators)));
}

FilterController::FilterController(Collaborators collaborators)
    : setup(*this, Setup::installing(),
            [this] {
                // `setup` holds the new value by now, so the old one is kept in `previousSetup`.
                // That member starts out as installing by default, which matches the initial
                // `setup`.
                const auto from = std::exchange(previousSetup, setup.get());
                setupDidChange(from);
            }),
      extensionActive(*this, false),
      status(*this, std::nullopt),
      unresponsive(*this, false),
      silentSince(collaborators.clock.now()),
      collaborators(std::move(collaborators)) {}

std::function<void()> FilterController::weakly(std::function<void(FilterController&)> body) {
    return [weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    };
}

std::shared_ptr<platform::XPCConnection> FilterController::daemonConnection() {
    auto made = platform::XPCConnection::toService(filterMachServiceName());
    made->setRemoteObjectInterface(FilterXPC::interface());
    made->setPeerRequirement(peerRequirement(SavedConfiguration::providerIdentifier));
    made->setIdentityLookup(daemonIdentityLookup(PeerFacts::standard()));
    return made;
}

std::shared_ptr<FilterXPCProxy> FilterController::proxy(std::function<void()> onError) {
    if (!connection) {
        connection = collaborators.connect ? collaborators.connect() : daemonConnection();
        // The handlers carry the number of their own connection, so a late loss of connection 1
        // can't drop connection 2. They are set before resume(), and they pass the loss to the
        // main queue, where the controller's state belongs.
        const int number = ++generation;
        auto lost = [weak = weak_from_this(), number] {
            platform::DispatchQueue::main().async([weak, number] {
                if (auto self = weak.lock()) self->connectionLost(number);
            });
        };
        connection->setInterruptionHandler(lost);
        connection->setInvalidationHandler(lost);
        connection->resume();
    }
    return std::make_shared<FilterXPCProxy>(connection, std::move(onError));
}

std::shared_ptr<FilterRemovalCalls> FilterController::removalCalls(std::function<void()> onError) {
    if (collaborators.removalCalls) return collaborators.removalCalls(std::move(onError));
    return proxy(std::move(onError));
}

void FilterController::connectionLost(int lostGeneration) {
    askedAt.reset();
    if (lostGeneration != generation || !connection) return;
    // The member is emptied before invalidate(), which can set off the invalidation handler. That
    // second report then finds either no connection or a higher generation, and stops at the check
    // above.
    std::exchange(connection, nullptr)->invalidate();
    needsSettings = true;
    latest.reset();
    if (!status.get()) return;
    status = std::nullopt;
    if (onChange) onChange();
    silentSince = collaborators.clock.now();
}

void FilterController::setupDidChange(const Setup& from) {
    const Setup& now = setup.get();
    if (now == from) return;
    // The daemon's silence is measured afresh from these two states, so time spent waiting or
    // failed doesn't count against it.
    if (now.kind == Kind::installing || now.kind == Kind::ready) silentSince = collaborators.clock.now();
    if (onChange) onChange();
}

void FilterController::setUnresponsive(bool value) {
    if (unresponsive.get() == value) return;
    unresponsive = value;
    if (onChange) onChange();
}

void FilterController::activateIfSetUp() {
    // Without the stored flag, an existing filter configuration also shows that the setup was done
    // before.
    if (platform::defaults::readBool(collaborators.defaults(), "setupDone").value_or(false)) return activateExtension();
    collaborators.configurations.load(
        SavedConfigurations::Kind::filter, [weak = weak_from_this()](const LoadedConfiguration& loaded) {
            auto self = weak.lock();
            if (!self) return;
            if (loaded.configuration) return self->activateExtension();
            // The load answers later, and the state may have moved on meanwhile, for instance to
            // ready through daemonAnswers(); only an untouched installing becomes waiting.
            if (self->setup.get().kind == Kind::installing) self->setup = Setup::waiting();
        });
}

// Also ends a removal's hold on the DNS proxy. Only waiting and removed change to installing here,
// so a call in the ready state doesn't disturb what is shown, and a failed state stays until the
// request is answered.
void FilterController::activateExtension() {
    removing = false;
    collaborators.dnsProxy.resume();
    if (setup.get().kind == Kind::waiting || setup.get().kind == Kind::removed) setup = Setup::installing();
    submitActivation();
}

void FilterController::retryActivation() {
    setUnresponsive(false);
    // Set by hand because assigning installing over installing is no change to setupDidChange(),
    // which would leave the old time in place.
    silentSince = collaborators.clock.now();
    setup = Setup::installing();
    activateExtension();
}

void FilterController::openSystemSettings() {
    // The approval is the authentication agent's dialog, which the activation
    // request brings up.
    submitActivation();
}

void FilterController::submitActivation() {
    // Each submission has its own flag, shared by its answer and its timer, so the answer to one
    // request doesn't silence the timer of another.
    const auto answered = std::make_shared<bool>(false);
    collaborators.services.activate([weak = weak_from_this(), answered](std::optional<ServiceError> error) {
        *answered = true;
        auto self = weak.lock();
        if (!self) return;
        if (!error) return self->requestFinished(0);
        if (error->needsApproval()) return self->requestNeedsApproval();
        self->requestFailed(*error);
    });
    platform::DispatchQueue::main().asyncAfter(activationLimit, weakly([answered](FilterController& self) {
                                                   if (!*answered) self.activationUnanswered();
                                               }));
}

void FilterController::activationUnanswered() {
    // Another state means that something else has settled the matter, such as a pending approval
    // or a daemon that answered by itself.
    if (removing || setup.get().kind != Kind::installing) return;
    setupFailed("extension", platform::localizedFormat("The service manager did not answer in %lld seconds.",
                                                       int64_t(activationLimit)));
}

void FilterController::daemonAnswers() {
    const Kind kind = setup.get().kind;
    // A daemon may still answer while it is being removed or just after; that must not turn the
    // state back to ready.
    if (removing || kind == Kind::ready || kind == Kind::removed) return;
    extensionActive = true;
    setup = Setup::ready();
}

void FilterController::requestNeedsApproval() { setup = Setup::needsApproval(); }

void FilterController::requestFinished(long result) {
    logger.log("extension request finished (%ld)", result);
    // While removing, a finished request means that the service has stopped, not that it has
    // started.
    if (removing) return extensionDeactivated();
    extensionActive = true;
    if (setup.get().kind == Kind::ready) return;
    enableFilterConfiguration();
}

void FilterController::requestFailed(const ServiceError& error) {
    if (!removing && status.get()) return;  // the daemon runs without the service
    if (!removing && error.isNotFound()) {
        return setupFailed("extension",
                           platform::localized("The filter's service isn't installed on this computer: install it "
                                               "with scripts/run --install, or start the filter with scripts/run."));
    }
    if (!removing) return setupFailed("extension", error.localizedDescription());
    // A service that doesn't exist has nothing left to stop, so the removal goes on as if it had
    // succeeded.
    if (error.isNotFound()) return extensionDeactivated();
    removalRefused(error);
}

void FilterController::enableFilterConfiguration() {
    collaborators.configurations.load(
        SavedConfigurations::Kind::filter, [weak = weak_from_this()](const LoadedConfiguration& loaded) {
            auto self = weak.lock();
            if (!self) return;
            if (loaded.error) return self->setupFailed("load", *loaded.error);
            // An enabled configuration needs no save, so ready is reached without asking the
            // system again.
            if (loaded.configuration && loaded.configuration->isEnabled) {
                self->setup = Setup::ready();
                return;
            }
            self->collaborators.configurations.enable(
                SavedConfigurations::Kind::filter, [weak](std::optional<ServiceError> error) {
                    auto self = weak.lock();
                    if (!self) return;
                    // A refused permission is said as such on the page.
                    if (error && error->needsApproval()) {
                        // Logged here rather than through setupFailed(), which would also put the
                        // description into the state's text.
                        self->logger.error("save: %{public}s", error->localizedDescription());
                        self->setup = Setup::failed({});
                        return;
                    }
                    if (error) return self->setupFailed("save", error->localizedDescription());
                    self->setup = Setup::ready();
                    self->logger.log("filter enabled");
                });
        });
}

// `step` goes to the log only; `description` also becomes the text of the failed state.
void FilterController::setupFailed(const std::string& step, const std::string& description) {
    logger.error("%{public}s: %{public}s", step, description);
    setup = Setup::failed(description);
}

void FilterController::removeExtension(std::function<void(bool)> completion) {
    // Every caller is answered: one that comes while a removal runs waits for
    // its result, one that comes after it hears at once.
    if (!removing && setup.get().kind == Kind::removed) return completion(true);
    removalDone.push_back(std::move(completion));
    if (removing) return;
    removing = true;
    // Four events can lead on to deactivateExtension(): the daemon's reply, a failed call, the
    // time limit, or no remote side at all. The first one wins. With a reply after 0.2 seconds,
    // the timer at 5 seconds does nothing.
    const platform::OnceCompletion<> once(weakly([](FilterController& self) { self.deactivateExtension(); }));
    collaborators.dnsProxy.suspend();
    // Armed before the daemon is called, so a call that brings neither a reply nor an error can't
    // hold up the removal.
    platform::DispatchQueue::main().asyncAfter(prepareRemovalLimit, [once] { once(); });
    const auto remote = removalCalls([once] { once(); });
    if (!remote) return (void)once();
    // The reply's value is ignored: even a false lets the removal go on. It is passed to the main
    // queue before the controller is touched.
    remote->prepareRemovalWithReply([once](bool) { platform::DispatchQueue::main().async([once] { once(); }); });
}

void FilterController::deactivateExtension() {
    collaborators.services.deactivate([weak = weak_from_this()](std::optional<ServiceError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) return self->requestFailed(*error);
        self->requestFinished(0);
    });
}

void FilterController::extensionDeactivated() {
    extensionActive = false;
    collaborators.dnsProxy.suspend();
    // A configuration that cannot be removed does not keep the daemon, which
    // is stopped and disabled already.
    collaborators.configurations.remove(SavedConfigurations::Kind::filter,
                                        [weak = weak_from_this()](std::optional<ServiceError>) {
                                            auto self = weak.lock();
                                            if (!self) return;
                                            // Set before the completions run, so one that calls
                                            // removeExtension() again is told true at once.
                                            self->setup = Setup::removed();
                                            self->logger.log("removed");
                                            self->answerRemoval(true);
                                        });
}

// Undoes what removeExtension() began: the daemon is told to stop preparing, the DNS proxy gets
// its wanted state back and the callers hear false. `setup` isn't touched, so it still shows the
// state from before the removal.
void FilterController::removalRefused(const ServiceError& error) {
    logger.log("removal refused: %{public}s", error.localizedDescription());
    removing = false;
    if (const auto remote = removalCalls([] {})) remote->cancelRemovalWithReply([](bool) {});
    collaborators.dnsProxy.resume();
    answerRemoval(false);
}

void FilterController::answerRemoval(bool removed) {
    // A finished removal is over: the next one starts afresh.
    removing = false;
    // The list is taken out before it is run, so a completion that asks for another removal joins
    // a new list and not the one being walked.
    for (auto& completion : std::exchange(removalDone, {})) completion(removed);
}

}  // namespace fenwarden
