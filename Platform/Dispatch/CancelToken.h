#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

// A shared cancellation flag: whoever starts work keeps one copy to cancel it,
// the work keeps another and looks at it between steps. A handle: copies share
// one flag. Cancelling is permanent.
class CancelToken {
public:
    CancelToken();

    // Marks the token cancelled and runs the registered callbacks once, on the
    // calling thread, after releasing the token's lock. Later calls do nothing.
    void cancel() const;
    bool isCancelled() const;

    // Registers `callback` to run when the token is cancelled; runs it at once,
    // on the calling thread, when it already is. Returns an id for
    // `removeOnCancel` (0 when the callback already ran).
    uint64_t onCancel(std::function<void()> callback) const;
    // Forgets a callback that is no longer needed (its work finished first).
    void removeOnCancel(uint64_t id) const;

private:
    struct State;
    std::shared_ptr<State> state;
};

}  // namespace platform
