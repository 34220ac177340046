/*
 * Runs a small state machine over successive statuses: `wasUp` spots the fall, `downSince` times
 * it, and `told` keeps one outage from being told twice.
 */
#include "Fenwarden/Problems/OutageWatch.h"

namespace fenwarden {

namespace {

// An unset flag is not false, so a state that was not reported does not stop the watching.
bool isFalse(const std::optional<bool>& flag) { return flag == false; }

// The tunnel matters only while the filter enforces its rules itself.
bool watches(const FilterStatus& status) {
    return status.mode == Policy::Mode::enforce && !isFalse(status.armed) && !isFalse(status.chosen) &&
           !status.yieldedToTamsel.value_or(false) && !isFalse(status.filtering);
}

}  // namespace

OutageWatch::Step OutageWatch::update(const FilterStatus& status, double delay, double now) {
    Step step = Step::nothing;
    if (!watches(status) || status.tunnelUp) {
        if (told) step = Step::restored;
        downSince.reset();
        told = false;
    } else if (downSince) {
        // With a delay of 30, a fall seen at 110 is told by the first status at 140 or later.
        if (!told && now - *downSince >= delay) {
            told = true;
            step = Step::notify;
        }
    } else if (wasUp == true) {
        downSince = now;
        if (delay <= 0) {
            told = true;
            step = Step::notify;
        } else {
            step = Step::wait;
        }
    }
    // Kept even while unwatched, so a tunnel that fell during that time starts no outage
    // afterwards.
    wasUp = status.tunnelUp;
    return step;
}

}  // namespace fenwarden
