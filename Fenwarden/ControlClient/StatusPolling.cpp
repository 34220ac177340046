// Status polling, mode changes and quitting.

#include <algorithm>
#include <cmath>

#include "Fenwarden/ControlClient/DNSProxyControl.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/ReplyDecoders.h"
#include "Fenwarden/PlatformUI/WindowWatch.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/JoinCounter.h"
#include "Platform/Dispatch/OnceFlag.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

// Seconds, as are the limits below. The fast period serves during installation and, once set up,
// while no status has come or the settings window is shown.
constexpr double fastPoll = 3;
constexpr double slowPoll = 30;
// The part of the poll period by which a poll may come late.
constexpr double pollLeeway = 0.2;
constexpr double silenceLimit = 20;
constexpr double questionLimit = 20;
constexpr double sendLimit = 10;
constexpr double quitLimit = 2.0;
constexpr double settlePolls[] = {0.5, 2.0, 5.0};
// The entry holds "mode" as text and, for a temporary mode, "until"; turnOffForQuit writes it and
// restoreModeAfterQuit reads it.
constexpr std::string_view resumeKey = "resumeAfterQuit";

using Kind = FilterController::Setup::Kind;

// What the published status compares: not the counters, not the split-route
// figures.
FilterStatus shownPart(FilterStatus status) {
    status.counts.clear();
    if (status.splitRoutes) {
        status.splitRoutes->sites = 0;
        status.splitRoutes->networks = 0;
        status.splitRoutes->shared.reset();
    }
    return status;
}

std::optional<double> readNumber(const platform::DefaultsValue::Dictionary& dictionary, std::string_view key) {
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    if (const auto* number = found->second.getIf<double>()) return *number;
    if (const auto* whole = found->second.getIf<int64_t>()) return double(*whole);
    return std::nullopt;
}

// The mode the daemon itself returns to when a temporary mode ends.
Policy::Mode modeAfterRevert(Policy::Mode mode) {
    return mode == Policy::Mode::off ? Policy::Mode::enforce : Policy::Mode::observe;
}

}  // namespace

platform::UserDefaults& FilterController::userDefaults() const {
    return collaborators.userDefaults ? *collaborators.userDefaults : platform::UserDefaults::standard();
}

// Needs an object already owned by a shared_ptr, else weak_from_this is empty and the handlers
// below do nothing. The saved mode is restored first, so it is pending before any report is
// handled.
void FilterController::start() {
    restoreModeAfterQuit();
    activateIfSetUp();
    requestStatus();
    network.emplace(collaborators.paths ? *collaborators.paths : platform::PathSource::system(), std::nullopt,
                    std::vector<platform::NWPathMonitor::InterfaceType>{});
    network->pathUpdateHandler = [weak = weak_from_this()](const platform::NWPath&) {
        platform::DispatchQueue::main().async([weak] {
            if (auto self = weak.lock()) self->settle();
        });
    };
    network->start(platform::DispatchQueue::main());
    if (collaborators.windows) {
        keyWindows = collaborators.windows->observeBecameKey([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->requestStatus();
        });
    }
}

// Sends nothing: the mode waits in pendingMode until handleStatus has a report, and the stored
// entry stays until then.
void FilterController::restoreModeAfterQuit() {
    const auto stored = platform::defaults::readDictionary(collaborators.defaults(), resumeKey);
    if (!stored) return;
    const auto modeText = platform::defaults::readText(*stored, "mode");
    const auto mode = modeText ? parseMode(*modeText) : std::nullopt;
    if (!mode) return;
    const auto until = readNumber(*stored, "until");
    if (!until || !std::isfinite(*until)) {
        pendingMode = PendingMode{*mode, 0};
        return;
    }
    // Stored in seconds since 1970.
    const double remaining = *until - collaborators.clock.now().unixTime();
    // The end is absolute, so time spent quit counts: an off saved with 60 s left has 40 s left
    // after a 20 s absence, and becomes enforce without a return time after 90 s.
    pendingMode = remaining > 0 ? PendingMode{*mode, remaining} : PendingMode{modeAfterRevert(*mode), 0};
}

double FilterController::pollPeriod() const {
    const Kind kind = setup.get().kind;
    double period = slowPoll;
    if (kind == Kind::installing || kind == Kind::ready) {
        const bool windowShown = collaborators.windows && collaborators.windows->settingsWindowShown();
        period = (kind == Kind::ready && status.get() && !windowShown) ? slowPoll : fastPoll;
    }
    if (status.get() && status.get()->revertAt) {
        // The poll falls one second past the return, when the new mode can be seen. With 8 s left
        // the slow 30 s becomes 9 s, while the fast 3 s stands; a return 5 s overdue gives -4,
        // raised to 1 s.
        const double untilRevert = status.get()->revertAt->secondsSince(collaborators.clock.now());
        period = std::min(period, std::max(untilRevert + 1, 1.0));
    }
    return period;
}

void FilterController::scheduleNextPoll() {
    // The controller owns the timer, so the handler holds a weak pointer; a strong one would keep
    // the controller alive.
    if (!timer) {
        timer.emplace(platform::DispatchQueue::main(), [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->requestStatus();
        });
    }
    // The poll may come a little late, so the system can join it with other wake-ups.
    const double period = pollPeriod();
    // The leeway grows with the period: 6 s for 30 s, 0.6 s for 3 s.
    timer->schedule(period, 0, period * pollLeeway);
}

// Lets one question be out at a time, marked by askedAt. The next poll is planned first, so the
// early returns below do not end the polling.
void FilterController::requestStatus() {
    scheduleNextPoll();
    const auto now = collaborators.clock.now();
    const Kind kind = setup.get().kind;
    if (!status.get() && (kind == Kind::ready || kind == Kind::installing) &&
        now.secondsSince(silentSince) > silenceLimit) {
        setUnresponsive(true);
    }
    if (askedAt) {
        // A question out for 12 s ends the call here; at 21 s the connection is given up and the
        // same call goes on to ask again.
        if (now.secondsSince(*askedAt) <= questionLimit) return;
        connectionLost(generation);
        setUnresponsive(true);
    }
    const auto remote = proxy([weak = weak_from_this()] {
        // A failed call clears the mark, so the next poll need not wait out the limit.
        if (auto self = weak.lock()) self->askedAt.reset();
    });
    if (!remote) return;
    askedAt = now;
    remote->statusWithReply([weak = weak_from_this()](platform::Bytes data) {
        if (auto self = weak.lock()) self->decodeStatusReply(data);
    });
}

void FilterController::handleStatus(const std::optional<FilterStatus>& received) {
    if (!received) return;
    setUnresponsive(false);
    daemonAnswers();
    const bool elsewhere = received->elsewhere.value_or(false);
    // While the daemon reports `elsewhere`, settings and mode are held back for a later report
    // that does not.
    if (needsSettings && !elsewhere) {
        needsSettings = false;
        sendConfiguration();
    }
    if (pendingMode && !elsewhere) {
        // Taken out before setMode, which refills pendingMode at once when there is no proxy;
        // clearing it afterwards would lose that.
        const auto pending = *std::exchange(pendingMode, std::nullopt);
        setMode(pending.mode, pending.seconds);
        userDefaults().remove(resumeKey);
    }
    latest = received;
    // Without split routes the DNS proxy goes off; split routes that say nothing about it leave it
    // as it is.
    if (!received->splitRoutes) {
        collaborators.dnsProxy.set(false);
    } else if (received->splitRoutes->dnsProxy) {
        collaborators.dnsProxy.set(*received->splitRoutes->dnsProxy);
    }
    // `latest` takes each report, `status` only one whose shown part differs: if just the counts
    // moved, onStatus runs but onChange does not.
    if (!status.get() || shownPart(*status.get()) != shownPart(*received)) {
        status = received;
        if (onChange) onChange();
    }
    if (onStatus) onStatus(*received);
}

// Replaces the polls still planned. With path changes at 0 s and 1 s, the first poll at 0.5 s
// runs, those for 2 s and 5 s are cancelled, and new ones fall at 1.5, 3 and 6 s.
void FilterController::settle() {
    for (const auto& planned : settling) planned.cancel();
    settling.clear();
    for (const double delay : settlePolls) {
        const platform::DispatchWorkItem poll([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->requestStatus();
        });
        platform::DispatchQueue::main().asyncAfter(delay, poll);
        settling.push_back(poll);
    }
}

// A mode that cannot be sent is kept in pendingMode, whether the proxy is missing now or the call
// fails later; handleStatus tries it again.
void FilterController::setMode(Policy::Mode mode, double revertAfter) {
    const auto remote = proxy([weak = weak_from_this(), mode, revertAfter] {
        if (auto self = weak.lock()) self->pendingMode = PendingMode{mode, revertAfter};
    });
    if (!remote) {
        pendingMode = PendingMode{mode, revertAfter};
        return;
    }
    remote->setMode(std::string(toString(mode)), revertAfter,
                    [weak = weak_from_this()](bool) {
                        if (auto self = weak.lock()) self->relayModeReply();
                    });
}

void FilterController::sendConfiguration(std::function<void()> completion) {
    // Read before the completion is moved from. Reply, failure and time limit can each reach the
    // completion, hence the wrapper; an empty function stands in when none is given, so no path
    // has to test for it.
    const bool awaited = bool(completion);
    const platform::OnceCompletion<> once(awaited ? std::move(completion) : [] {});
    if (!collaborators.configuration) return (void)once();
    const auto remote = proxy([once] { once(); });
    if (!remote) return (void)once();
    if (awaited) platform::DispatchQueue::main().asyncAfter(sendLimit, [once] { once(); });
    const auto configuration = encodeRequestData(collaborators.configuration());
    // The reply comes on the connection's queue, so the controller is touched only after the hop
    // to main. The completion runs even if the controller is gone.
    remote->setConfiguration(configuration, [weak = weak_from_this(), once](bool taken) {
        platform::DispatchQueue::main().async([weak, once, taken] {
            if (auto self = weak.lock()) {
                self->logger.log("settings sent: %{bool}d", taken);
                self->requestStatus();
            }
            once();
        });
    });
    // The site watch follows the settings, and the completion does not wait for it.
    if (!collaborators.siteWatch) return;
    if (const auto settings = collaborators.siteWatch()) sendSiteWatch(*settings);
}

void FilterController::sendSiteWatch(const SiteWatchSettings& settings) {
    const auto remote = proxy([] {});
    if (!remote) return;
    const int64_t sites = int64_t(settings.sites.size());
    remote->setSiteWatch(encodeRequestData(settings), [weak = weak_from_this(), sites](bool sent) {
        platform::DispatchQueue::main().async([weak, sites, sent] {
            if (auto self = weak.lock()) self->logger.log("site watch sent: %{bool}d, %ld sites", sent, sites);
        });
    });
}

bool FilterController::refused() const { return !collaborators.admitted && !status.get(); }

// A temporary off counts too, since it would return to enforce.
bool FilterController::quitTurnsFilterOff() const {
    if (setup.get().kind != Kind::ready || !status.get()) return false;
    return status.get()->mode == Policy::Mode::enforce || status.get()->revertAt.has_value();
}

void FilterController::quit(std::function<void()> then) {
    // Two waits, each bounded: the DNS proxy off, and the daemon off.
    const platform::JoinCounter join;
    // The two waits run side by side, so their limits do not add up: answers at 0.3 s and 1.1 s
    // run `then` at 1.1 s, and no answers at about 2 s.
    join.enter();
    join.enter();
    join.notify(platform::DispatchQueue::main(), std::move(then));
    // Both the answer and the limit may come, but this wait has only one enter to match.
    const platform::OnceCompletion<> proxyOff([join] { join.leave(); });
    collaborators.dnsProxy.suspend([proxyOff] { proxyOff(); });
    platform::DispatchQueue::main().asyncAfter(quitLimit, [proxyOff] { proxyOff(); });
    turnOffForQuit([join] { join.leave(); });
}

void FilterController::turnOffForQuit(std::function<void()> then) {
    const platform::OnceCompletion<> once(std::move(then));
    const auto& current = status.get();
    const bool protecting = setup.get().kind == Kind::ready && current &&
                            (current->mode != Policy::Mode::off || current->revertAt.has_value());
    if (!protecting) return (void)once();
    platform::DefaultsValue::Dictionary resume{{"mode", std::string(toString(current->mode))}};
    if (current->revertAt) resume.insert_or_assign("until", current->revertAt->unixTime());
    // Saved before the daemon is told, so the entry exists even if no answer comes before the
    // limit.
    userDefaults().set(resumeKey, std::move(resume));
    platform::DispatchQueue::main().asyncAfter(quitLimit, [once] { once(); });
    const auto remote = proxy([once] { once(); });
    if (!remote) return (void)once();
    remote->setMode("off", 0, [once](bool) { platform::DispatchQueue::main().async([once] { once(); }); });
}

}  // namespace fenwarden
