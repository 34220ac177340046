/*
 * Delivers finished log records to the systemd journal or to standard error, and keeps the one
 * replaceable sink the process writes to. systemLogSink picks between the two on first use, from
 * the environment and the state of standard error. currentLogSink prefers a sink installed through
 * replaceLogSink and otherwise falls back to that choice. sinkLock guards the installed pointer
 * alone: callers get shared ownership and write after the lock is released, so a sink replaced
 * meanwhile lives until its last writer lets go.
 */
#include "Platform/Logging/LogSink.h"
#include "Platform/Logging/LogConsole.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

namespace platform {

namespace {

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::defaultLevel: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

// The iovec borrows the string's bytes, so the string must stay alive and unchanged until the send
// is done.
iovec field(const std::string& text) { return {const_cast<char*>(text.data()), text.size()}; }

class JournalSink : public LogSink {
public:
    void write(const LogRecord& record) override {
        // The native protocol carries each field with its length, so a
        // message with line breaks stays one entry.
        std::string fields[] = {
            "MESSAGE=" + record.message,
            "PRIORITY=" + std::to_string(syslogPriority(record.level)),
            "LOG_SUBSYSTEM=" + record.subsystem,
            "LOG_CATEGORY=" + record.category,
        };
        iovec vector[] = {field(fields[0]), field(fields[1]), field(fields[2]), field(fields[3])};
        sd_journal_sendv(vector, int(std::size(vector)));
    }
};

// Control characters would let a logged value start a line of its own on a
// terminal or in a file; they are shown escaped instead.
void appendEscaped(std::string& line, std::string_view message) {
    for (char c : message) {
        auto byte = static_cast<unsigned char>(c);
        // The unsigned copy matters: where char is signed, bytes from 0x80 up would compare below
        // 0x20 and UTF-8 text would come out escaped.
        if (byte >= 0x20 && byte != 0x7F) {
            line += c;
        } else {
            // Room for four characters and the terminating null: a line feed, 0x0A, becomes \x0a.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            line += escaped;
        }
    }
}

class StandardErrorSink : public LogSink {
public:
    void write(const LogRecord& record) override {
        std::string line = record.subsystem + "[" + record.category + "] ";
        line += toString(record.level);
        line += ": ";
        appendEscaped(line, record.message);
        line += '\n';
        // One write a line keeps lines of different threads apart.
        size_t written = 0;
        // The kernel may take just part of the line, so the loop goes on from the first unwritten
        // byte. An interrupted call is repeated; after another error the rest of the line is
        // dropped.
        while (written < line.size()) {
            ssize_t result = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
            if (result < 0 && errno == EINTR) continue;
            if (result <= 0) return;
            written += size_t(result);
        }
    }
};

// Device 9 and inode 1234 match the text "9:1234". A descriptor that fstat cannot examine matches
// nothing.
bool streamIsFile(std::string_view deviceAndInode, int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    return deviceAndInode == std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

std::mutex sinkLock;
std::shared_ptr<LogSink> installedSink;

}  // namespace

std::string_view toString(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::defaultLevel: return "default";
    case LogLevel::error: return "error";
    }
    return "default";
}

bool journalTakesLogs(const char* journalStream, const char* invocationID, bool systemdBooted, int standardError) {
    // A child process can inherit JOURNAL_STREAM after its standard error was redirected, so the
    // variable counts only if it names the stream open now.
    if (journalStream && streamIsFile(journalStream, standardError)) return true;
    // An empty invocation ID counts as unset.
    return invocationID && *invocationID && systemdBooted;
}

bool logsReachTerminal(const char* journalStream, const char* invocationID, bool systemdBooted, int standardError) {
    return !journalTakesLogs(journalStream, invocationID, systemdBooted, standardError) && ::isatty(standardError) == 1;
}

bool systemLogSinkReachesTerminal() {
    // sd_booted gives a negative number on failure, which counts as not booted. An installed sink
    // plays no part in this answer.
    return logsReachTerminal(std::getenv("JOURNAL_STREAM"), std::getenv("INVOCATION_ID"), sd_booted() > 0,
                             STDERR_FILENO);
}

std::shared_ptr<LogSink> systemLogSink() {
    // Never freed: workers may still log while the process exits.
    static const auto* const sink = new std::shared_ptr<LogSink>([]() -> std::shared_ptr<LogSink> {
        if (journalTakesLogs(std::getenv("JOURNAL_STREAM"), std::getenv("INVOCATION_ID"), sd_booted() > 0,
                             STDERR_FILENO))
            return std::make_shared<JournalSink>();
        return std::make_shared<StandardErrorSink>();
    }());
    return *sink;
}

std::shared_ptr<LogSink> currentLogSink() {
    {
        std::lock_guard guard(sinkLock);
        if (installedSink) return installedSink;
    }
    // Outside the lock, so building the system sink on first use does not hold up other users of
    // sinkLock.
    return systemLogSink();
}

std::shared_ptr<LogSink> replaceLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard guard(sinkLock);
    // After the swap the parameter holds the previous sink, null if none was installed. Passing
    // that result back in later restores the earlier state.
    std::swap(installedSink, sink);
    return sink;
}

}  // namespace platform
