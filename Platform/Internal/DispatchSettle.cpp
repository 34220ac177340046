/*
 * Waits for dispatch to go idle, passing a callback that drains the main queue when on its thread.
 */
#include "Platform/Internal/DispatchSettle.h"

#include "Platform/Internal/DispatchActivity.h"
#include "Platform/Internal/MainQueueCore.h"

namespace platform::detail {

void settleDispatch() {
    DispatchActivity::waitUntilIdle([] { return MainQueueCore::shared().drainIfMainThread(); });
}

}  // namespace platform::detail
