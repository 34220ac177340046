/*
 * Passes the idle wait a callback that drains main work, but declines off the main thread or
 * inside other work.
 */
#include "Platform/Dispatch/DispatchSettle.h"

#include "Platform/Dispatch/DispatchActivity.h"
#include "Platform/Dispatch/MainQueueCore.h"

namespace platform::detail {

void settleDispatch() {
    DispatchActivity::waitUntilIdle([] { return MainQueueCore::shared().drainIfMainThread(); });
}

}  // namespace platform::detail
