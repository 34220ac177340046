#pragma once

#include "Platform/Logging/Logger.h"

namespace fenwarden {

// The filter core's logger: the configured environment's log subsystem and the
// category "filter". The first use stops the process when the environment is
// not configured yet, like every other read of it.
struct FilterLog {
    FilterLog() = delete;
    static const platform::Logger& main();
};

}  // namespace fenwarden
