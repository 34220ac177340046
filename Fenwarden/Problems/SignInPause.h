#pragma once

// Lets the user through a network's sign-in page: turns the filter off for a
// self-reverting while, opens the sign-in page once the filter reports "off",
// checks every cycle whether the network still holds connections back, and
// turns the filter back on when it lets them through. Stops watching, leaving
// the filter alone, when something else changes the mode. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Fenwarden/Problems/NetworkCheck.h"
#include "Platform/Dispatch/CancelToken.h"

namespace fenwarden {

class FilterController;

struct SignInPause {
    // Asks whether the network lets connections through; `done` may run on
    // any thread.
    using Check = std::function<void(double timeout, std::function<void(NetworkCheck::Answer)> done,
                                     platform::CancelToken cancel)>;

    SignInPause();
    SignInPause(const SignInPause&) = delete;
    SignInPause& operator=(const SignInPause&) = delete;

    // A pause begun here is in force.
    bool active = false;
    // The pause ended because the network let connections through: the sign-in
    // problem stays hidden until the daemon stops reporting a blocked sign-in.
    bool settling = false;
    // Whenever `active` changes.
    std::function<void()> changed = [] {};
    // The network check and the browser; the bridge fills both.
    Check check;
    std::function<void(const std::string& address)> openPage = [](const std::string&) {};

    // Filter off for 120 seconds, then watches for the sign-in to end. A
    // running watch stops without touching anything.
    void begin(FilterController& filter);
    // Whether a watch runs.
    bool watching() const { return watch != nullptr; }

private:
    struct Watch;

    void cycle(const std::shared_ptr<Watch>& run);
    void checkCycle(const std::shared_ptr<Watch>& run);
    void checked(const std::shared_ptr<Watch>& run, NetworkCheck::Answer answer);
    void sleepThenCycle(const std::shared_ptr<Watch>& run);
    void resume(Watch& run);
    void end();
    // Runs `body` on the main queue with the watch, while it is still the one
    // running and the pause still exists.
    static std::function<void()> later(std::weak_ptr<SignInPause*> pause, std::shared_ptr<Watch> run,
                                       std::function<void(SignInPause&, const std::shared_ptr<Watch>&)> body);

    std::shared_ptr<Watch> watch;
    // Lives as long as the pause: tasks hold it weakly.
    std::shared_ptr<SignInPause*> self;
};

}  // namespace fenwarden
