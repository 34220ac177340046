#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Logging/LogArgument.h"
#include "Platform/Logging/LogSink.h"

namespace platform {

// A logger of the unified log for one subsystem and category. Format strings
// and privacy are those of renderLogMessage (Platform/LogFormat.h).
//
//     Logger log("tech.tavrin.fenwarden", "filter");
//     log.log("route probe: %{public}s failed, errno %d", interfaceName, error);
//
// Debug lines are dropped unless debug logging is on (FENWARDEN_LOG_DEBUG=1
// in the environment, or setDebugEnabled); a dropped line costs one flag
// test, before any argument is converted.
class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystemName(std::move(subsystem)), categoryName(std::move(category)) {}

    template <typename... Arguments>
    void log(std::string_view format, const Arguments&... arguments) const {
        write(LogLevel::defaultLevel, format, arguments...);
    }
    template <typename... Arguments>
    void info(std::string_view format, const Arguments&... arguments) const {
        write(LogLevel::info, format, arguments...);
    }
    template <typename... Arguments>
    void error(std::string_view format, const Arguments&... arguments) const {
        write(LogLevel::error, format, arguments...);
    }
    template <typename... Arguments>
    void debug(std::string_view format, const Arguments&... arguments) const {
        if (!debugEnabled()) return;
        write(LogLevel::debug, format, arguments...);
    }

    const std::string& subsystem() const { return subsystemName; }
    const std::string& category() const { return categoryName; }

    static bool debugEnabled();
    static void setDebugEnabled(bool enabled);

private:
    template <typename... Arguments>
    void write(LogLevel level, std::string_view format, const Arguments&... arguments) const {
        const std::array<LogArgument, sizeof...(Arguments)> converted{LogArgument(arguments)...};
        emit(level, format, converted);
    }
    void emit(LogLevel level, std::string_view format, std::span<const LogArgument> arguments) const;

    std::string subsystemName;
    std::string categoryName;
};

}  // namespace platform
