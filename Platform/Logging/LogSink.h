#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Levels of the unified log, from least to most important. `defaultLevel` is
// the level of plain log lines.
enum class LogLevel { debug, info, defaultLevel, error };

std::string_view toString(LogLevel level);

// One rendered log line: private arguments are already masked.
struct LogRecord {
    LogLevel level = LogLevel::defaultLevel;
    std::string subsystem;
    std::string category;
    std::string message;

    bool operator==(const LogRecord&) const = default;
};

// Where rendered lines go. Called from any thread, never with a lock of the
// logger held.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// The sink of the process: journald when the process runs under systemd,
// otherwise standard error; chosen once on first use.
std::shared_ptr<LogSink> systemLogSink();

// The sink every logger writes to now. Replacing it returns the one it
// replaced; null restores the system sink.
std::shared_ptr<LogSink> currentLogSink();
std::shared_ptr<LogSink> replaceLogSink(std::shared_ptr<LogSink> sink);

// Whether the journal should take the lines: standard error is the stream
// that systemd connected to the journal (JOURNAL_STREAM holds its
// "device:inode"), or the process is a systemd service (INVOCATION_ID) on a
// system booted with systemd.
// The texts are the environment's values, null when unset.
bool journalTakesLogs(const char* journalStream, const char* invocationID, bool systemdBooted, int standardError);

}  // namespace platform
