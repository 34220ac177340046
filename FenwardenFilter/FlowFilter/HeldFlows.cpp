// Flows of a program of the secure connection that the user has not judged
// yet: held, instead of closed, until the answer comes.

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {
namespace {

constexpr double settleDelay = 0.02;

}  // namespace

bool FilterProvider::holdUntilAnswered(const Connection& c, std::function<void()> resume) {
    if (!state.listsClose() || !c.asksWhenHeld || c.ownDenied || (c.inherited && !c.signal)) return false;
    const auto key = c.app.key();
    if (!key) return false;
    if (state.clientState(c.app) || !state.isClientApp(c.app)) return false;
    // The state outlives every provider.
    auto waiting = [filterState = &state, program = *key] {
        return filterState->listsClose() && !filterState->hasClientDecision(program);
    };
    auto settle = [resume = std::move(resume)] { platform::DispatchQueue::main().asyncAfter(settleDelay, resume); };
    const bool held = flowNeighbours.holdForAnswer(*key, uptime(), std::move(waiting), std::move(settle));
    log.info("%{public}s: %{public}s", held ? "held until answered" : "no room to hold", *key);
    return held;
}

}  // namespace fenwarden
