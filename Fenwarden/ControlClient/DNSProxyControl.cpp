/*
 * Turns the wishes given to set() into requests on the saved configuration, one at a time. set()
 * starts a request or, while one runs, leaves the wish in `next`; startRequest() loads the stored
 * configuration, requestOn() or requestOff() acts on it, and both end in finish(), which records
 * the outcome and takes up the queued wish. Every path of a request must reach finish(), because
 * `busy` is cleared nowhere else. The callbacks hold weak pointers and do nothing once the object
 * is gone.
 */
#include "Fenwarden/ControlClient/DNSProxyControl.h"

#include "Fenwarden/PlatformUI/SystemServices.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

constexpr double retryDelay = 60;
constexpr auto kind = SavedConfigurations::Kind::dnsProxy;

// Whether a request for on finds the work done: on, and naming our provider.
bool isOursAndOn(const std::optional<SavedConfiguration>& configuration) {
    return configuration && configuration->enablesProvider();
}

// Whether an outside change left the proxy on, whoever it names.
bool isOn(const std::optional<SavedConfiguration>& configuration) {
    return configuration && configuration->isEnabled;
}

}  // namespace

std::shared_ptr<DNSProxyControl> DNSProxyControl::make(SavedConfigurations& configurations, platform::Clock& clock) {
    auto control = std::shared_ptr<DNSProxyControl>(new DNSProxyControl(configurations, clock));
    // The observation can't begin in the constructor: weak_from_this() is empty until a shared_ptr
    // owns the object.
    control->start();
    return control;
}

DNSProxyControl& DNSProxyControl::shared() {
    static auto* const instance =
        new std::shared_ptr<DNSProxyControl>(make(systemSavedConfigurations(), platform::Clock::current()));
    return **instance;
}

DNSProxyControl::DNSProxyControl(SavedConfigurations& configurations, platform::Clock& clock)
    : configurations(configurations), clock(clock) {}

void DNSProxyControl::start() {
    changeObservation = configurations.observeChanges(kind, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkOutsideChange();
    });
}

void DNSProxyControl::set(bool on) {
    wanted = on;
    if (suspended) return;
    const auto known = next ? next : applied;
    if (known == on) return;
    if (busy) {
        next = on;
        return;
    }
    // After a failure the wish stays in `wanted` and nothing is sent; a set() made once the 60
    // seconds are over gets through, since the failure also emptied `applied`.
    if (retryAt && *retryAt > clock.now()) return;
    startRequest(on);
}

void DNSProxyControl::startRequest(bool on) {
    busy = true;
    configurations.load(kind, [weak = weak_from_this(), on](const LoadedConfiguration& loaded) {
        auto self = weak.lock();
        if (!self) return;
        if (on) return self->requestOn(loaded);
        self->requestOff(loaded);
    });
}

void DNSProxyControl::requestOn(const LoadedConfiguration& loaded) {
    if (loaded.error) {
        logger.error("dns proxy: load: %{public}s", *loaded.error);
        return finish(std::nullopt);
    }
    if (isOursAndOn(loaded.configuration)) return finish(true);
    configurations.enable(kind, [weak = weak_from_this()](std::optional<ServiceError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            self->logger.error("dns proxy: save: %{public}s", error->localizedDescription());
            return self->finish(std::nullopt);
        }
        self->logger.log("dns proxy on");
        self->finish(true);
    });
}

void DNSProxyControl::requestOff(const LoadedConfiguration& loaded) {
    if (loaded.error) {
        logger.error("dns proxy: load: %{public}s", *loaded.error);
        return finish(std::nullopt);
    }
    if (!loaded.configuration) return finish(false);
    configurations.remove(kind, [weak = weak_from_this()](std::optional<ServiceError> error) {
        auto self = weak.lock();
        if (!self) return;
        self->logger.log("dns proxy off%{public}s", error ? ": " + error->localizedDescription() : std::string());
        self->finish(false);
    });
}

void DNSProxyControl::finish(std::optional<bool> result) {
    busy = false;
    applied = result;
    retryAt = result ? std::nullopt : std::optional(clock.now().adding(retryDelay));
    // After a failure `applied` is empty and so differs from either wish: the queued request
    // starts at once, whatever `retryAt` says.
    if (next) {
        const bool queued = *std::exchange(next, std::nullopt);
        if (applied != queued) return startRequest(queued);
    }
    // Reached only when no further request follows. The list is emptied first, so a callback that
    // calls suspend() adds to a fresh one.
    for (auto& callback : std::exchange(settled, {})) callback();
}

void DNSProxyControl::suspend(std::function<void()> then) {
    suspended = true;
    if (then) settled.push_back(std::move(then));
    if (busy) {
        // Replaces any queued wish. If an enable is running, finish(true) compares true with the
        // queued false and starts the removal, and `settled` runs after that.
        next = false;
        return;
    }
    startRequest(false);
}

void DNSProxyControl::resume() {
    if (!suspended) return;
    suspended = false;
    // Forgetting both lets set() ask again even for the state last applied, without waiting out an
    // earlier failure.
    applied.reset();
    retryAt.reset();
    set(wanted);
}

void DNSProxyControl::checkOutsideChange() {
    if (busy || suspended) return;
    configurations.load(kind, [weak = weak_from_this()](const LoadedConfiguration& loaded) {
        auto self = weak.lock();
        // A request or a suspension may have begun during the load, which makes its answer stale.
        if (!self || loaded.error || self->busy || self->suspended) return;
        const bool seen = isOn(loaded.configuration);
        if (self->applied == seen) return;
        self->logger.log("dns proxy changed outside: %{public}s", std::string(seen ? "on" : "off"));
        self->applied = seen;
        self->retryAt.reset();
        self->set(self->wanted);
    });
}

}  // namespace fenwarden
