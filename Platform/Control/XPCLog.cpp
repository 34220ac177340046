/*
 * Hands out one shared logger, built on first use and never destroyed, so late callers can still
 * log.
 */
#include "Platform/Control/XPCLog.h"

namespace platform::detail {

const Logger& xpcLog() {
    static const Logger* const log = new Logger("tech.tavrin.fenwarden", "xpc");
    return *log;
}

}  // namespace platform::detail
