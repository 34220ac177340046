/*
 * Runs as a chain of tasks on the main queue: `begin` turns the filter off and queues `cycle`,
 * which waits for the status to say "off"; `checkCycle` opens the page and asks the network;
 * `checked` then ends, resumes or goes round again, extending the pause when it runs short. The
 * next round is queued only after an answer, so the checks of one watch do not overlap. Each task
 * carries its `Watch`, and `later` drops the task once that watch is no longer the current one.
 */
#include "Fenwarden/Problems/SignInPause.h"

#include "Fenwarden/ControlClient/FilterController.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

constexpr double pauseLength = 120;
constexpr double offWait = 10;
constexpr double checkTimeout = 3;
constexpr double cyclePause = 2;
// A pause set here starts with 120 seconds, so more than 125 left points to a change made
// elsewhere.
constexpr double foreignChangeBound = 125;
constexpr double extensionThreshold = 60;
constexpr double silenceLimit = 30;

double continuousNow() { return platform::Clock::current().continuousTime(); }

}  // namespace

struct SignInPause::Watch {
    FilterController& filter;
    double start = continuousNow();
    // Counted from the start, so a network that never gives an HTTP reply also gets the filter
    // back once the silence limit has passed.
    double lastClosed = start;
    bool tunnelWasUp = false;
    bool pageOpened = false;
    bool ranCheck = false;
    platform::CancelToken cancel{};
};

SignInPause::SignInPause()
    : check([](double timeout, std::function<void(NetworkCheck::Answer)> done, platform::CancelToken cancel) {
          NetworkCheck::ask(timeout, std::move(done), std::move(cancel));
      }),
      self(std::make_shared<SignInPause*>(this)) {}

void SignInPause::begin(FilterController& filter) {
    if (watch) watch->cancel.cancel();
    settling = false;
    filter.setMode(Policy::Mode::off, pauseLength);
    active = true;
    changed();
    const auto& status = filter.status.get();
    // Remembers the tunnel's state at the start, so that only its coming up later counts as a way
    // through.
    watch = std::make_shared<Watch>(Watch{.filter = filter, .tunnelWasUp = status && status->tunnelUp});
    platform::DispatchQueue::main().async(
        later(self, watch, [](SignInPause& pause, const auto& run) { pause.cycle(run); }));
}

std::function<void()> SignInPause::later(std::weak_ptr<SignInPause*> pause, std::shared_ptr<Watch> run,
                                         std::function<void(SignInPause&, const std::shared_ptr<Watch>&)> body) {
    // Holds the watch strongly but the pause weakly: a late task still has a watch to compare, and
    // a pause that is gone is not touched.
    return [weak = std::move(pause), run = std::move(run), body = std::move(body)] {
        const auto pause = weak.lock();
        if (!pause || run->cancel.isCancelled() || (*pause)->watch != run) return;
        body(**pause, run);
    };
}

void SignInPause::cycle(const std::shared_ptr<Watch>& run) {
    const auto& status = run->filter.status.get();
    // Only the first check waits for "off"; from then on `checked` judges the status in each
    // round.
    if (run->ranCheck || (status && status->mode == Policy::Mode::off)) return checkCycle(run);
    if (continuousNow() - run->start > offWait) return end();
    run->ranCheck = false;
    sleepThenCycle(run);
}

void SignInPause::checkCycle(const std::shared_ptr<Watch>& run) {
    if (!run->pageOpened) openPage(NetworkCheck::signInPage());
    run->pageOpened = true;
    // The answer may come on any thread; only the main queue reads it.
    check(
        checkTimeout,
        [weak = std::weak_ptr<SignInPause*>(self), run](NetworkCheck::Answer answer) {
            platform::DispatchQueue::main().async(
                later(weak, run, [answer](SignInPause& pause, const auto& watch) { pause.checked(watch, answer); }));
        },
        run->cancel);
}

void SignInPause::checked(const std::shared_ptr<Watch>& run, NetworkCheck::Answer answer) {
    using Answer = NetworkCheck::Answer;
    if (answer == Answer::closed) run->lastClosed = continuousNow();
    run->pageOpened = true;
    const auto& status = run->filter.status.get();
    const bool off = status && status->mode == Policy::Mode::off;
    const auto revertAt = status ? status->revertAt : std::nullopt;
    const double left = revertAt ? revertAt->secondsSince(platform::now()) : 0;
    // Another mode, "off" without an end time or too much time left is not this pause, so the
    // watch ends without calling `setMode`.
    if (!off || !revertAt || left > foreignChangeBound) return end();
    const bool tunnelCameUp = !run->tunnelWasUp && status->tunnelUp;
    if (tunnelCameUp || answer == Answer::open) return resume(*run);
    // With 59 seconds left a closed network gets a fresh 120; with 60 it waits for a later round.
    if (answer == Answer::closed && left < extensionThreshold) run->filter.setMode(Policy::Mode::off, pauseLength);
    if (answer == Answer::none && continuousNow() - run->lastClosed > silenceLimit) return resume(*run);
    run->ranCheck = true;
    sleepThenCycle(run);
}

void SignInPause::sleepThenCycle(const std::shared_ptr<Watch>& run) {
    platform::DispatchQueue::main().asyncAfter(
        cyclePause, later(self, run, [](SignInPause& pause, const auto& watch) { pause.cycle(watch); }));
}

void SignInPause::resume(Watch& run) {
    run.filter.setMode(Policy::Mode::enforce, 0);
    // Set before `end`, so that `changed` already finds it true.
    settling = true;
    end();
}

void SignInPause::end() {
    watch.reset();
    if (!active) return;
    active = false;
    changed();
}

}  // namespace fenwarden
