#pragma once

#include <variant>

#include "Platform/ContentFilter/NEFilterDataVerdict.h"
#include "Platform/ContentFilter/NEFilterNewFlowVerdict.h"

namespace platform {

// The verdict that settles a paused flow: a new-flow verdict for a flow paused
// when it was new, a data verdict for a flow paused in a data callback.
using NEFilterResumeVerdict = std::variant<NEFilterNewFlowVerdict, NEFilterDataVerdict>;

}  // namespace platform
