/*
 * Renders a log call into a record and hands it to the current sink, and holds the process-wide
 * debug flag.
 */
#include "Platform/Logging/Logger.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Platform/Logging/LogFormat.h"

namespace platform {

namespace {

std::atomic<bool>& debugFlag() {
    // Read from the environment once, on first use; just the exact text "1" turns it on. Relaxed
    // access is enough since no other data depends on the flag.
    static std::atomic<bool> flag = [] {
        const char* value = std::getenv("FENWARDEN_LOG_DEBUG");
        return value && std::strcmp(value, "1") == 0;
    }();
    return flag;
}

}  // namespace

bool Logger::debugEnabled() { return debugFlag().load(std::memory_order_relaxed); }

void Logger::setDebugEnabled(bool enabled) { debugFlag().store(enabled, std::memory_order_relaxed); }

void Logger::emit(LogLevel level, std::string_view format, std::span<const LogArgument> arguments) const {
    LogRecord record{level, subsystemName, categoryName, renderLogMessage(format, arguments, processLogPrivacy())};
    currentLogSink()->write(record);
}

}  // namespace platform

