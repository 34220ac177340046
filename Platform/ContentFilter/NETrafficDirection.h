#pragma once

namespace platform {

// Which way a flow was opened, or which flows a rule applies to.
enum class NETrafficDirection { any = 0, inbound = 1, outbound = 2 };

}  // namespace platform
