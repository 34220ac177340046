/*
 * Each watched signal restarts the same main-queue timer, so a notice from one also delays the
 * action for the others.
 */
#include "Fenwarden/StatusMenu/QuietWatch.h"

namespace fenwarden {

QuietWatch::QuietWatch(double quietSeconds, std::function<void()> action)
    : quiet(quietSeconds), timer(platform::DispatchQueue::main(), std::move(action)) {}

void QuietWatch::watch(platform::Signal<>& notices) {
    subscriptions.insert(notices.observe([this] { timer.schedule(quiet); }));
}

}  // namespace fenwarden
