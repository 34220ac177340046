// Flows of a program of the secure connection that the user has not judged
// yet: held, instead of closed, until the answer comes.

#include "FenwardenFilter/FlowFilter/FilterProvider.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {
namespace {

constexpr double settleDelay = 0.02;

}  // namespace

bool FilterProvider::holdUntilAnswered(const Connection& c, const NewFlowResume& context, Resume resume) {
    if (!state.listsClose() || !c.asksWhenHeld || c.ownDenied || (c.inherited && !c.signal)) return false;
    const auto key = c.app.key();
    if (!key) return false;
    if (state.clientState(c.app) || !state.isClientApp(c.app)) return false;
    // The state outlives every provider.
    auto waiting = [filterState = &state, program = *key] {
        return filterState->listsClose() && !filterState->hasClientDecision(program);
    };
    auto settle = [weak = weak_from_this(), context, resume] {
        platform::DispatchQueue::main().asyncAfter(settleDelay, [weak, context, resume] {
            if (auto self = weak.lock()) ((*self).*resume)(context);
        });
    };
    const bool held = flowNeighbours.holdForAnswer(*key, uptime(), std::move(waiting), std::move(settle));
    log.info("%{public}s: %{public}s", held ? "held until answered" : "no room to hold", *key);
    return held;
}

}  // namespace fenwarden
