#pragma once

namespace platform::detail {

// Waits until all queued dispatch work has finished, including the work that
// work queues. On the main thread it runs main work itself meanwhile.
void settleDispatch();

}  // namespace platform::detail
