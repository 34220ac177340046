#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Logging/LogSink.h"

namespace platform {

// For tests: while it lives, every logger writes to it instead of the system
// sink. Lines are kept in the order written, from any thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<LogSink> previous;
};

}  // namespace platform
