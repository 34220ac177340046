/*
 * Closes of a fake flow are recorded under the lock and announced through the condition, so a test
 * thread can wait for both directions without sleeping.
 */
#include "Support/Platform/FakeAppProxyFlows.h"

#include <utility>

namespace platform {

void FakeFlowRecord::noteClosed(bool read, std::optional<int> closeError) {
    {
        std::lock_guard guard(lock);
        (read ? readClosed : writeClosed) = true;
        // A close without an error leaves an earlier one standing.
        if (closeError) error = closeError;
    }
    changed();
}

bool FakeFlowRecord::closedForReading() const {
    std::lock_guard guard(lock);
    return readClosed;
}

bool FakeFlowRecord::closedForWriting() const {
    std::lock_guard guard(lock);
    return writeClosed;
}

std::optional<int> FakeFlowRecord::closeError() const {
    std::lock_guard guard(lock);
    return error;
}

bool FakeFlowRecord::waitForClosed() const {
    std::unique_lock guard(lock);
    return condition.wait_for(guard, patience, [&] { return readClosed && writeClosed; });
}

}  // namespace platform
