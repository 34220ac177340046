#pragma once

#include "Platform/Logging/Logger.h"

namespace platform::detail {

// The log of the control-interface layer.
const Logger& xpcLog();

}  // namespace platform::detail
