/*
 * Swaps an in-memory sink in for the current log sink and puts the earlier one back on
 * destruction. Writers and readers share the list under one lock, and readers get copies. Nested
 * captures must be destroyed in reverse order, or an ended one is put back.
 */
#include "Platform/Logging/LogCapture.h"

#include <algorithm>
#include <mutex>

namespace platform {

class LogCapture::Sink : public LogSink {
public:
    void write(const LogRecord& record) override {
        std::lock_guard guard(lock);
        captured.push_back(record);
    }
    std::vector<LogRecord> records() const {
        std::lock_guard guard(lock);
        return captured;
    }
    void clear() {
        std::lock_guard guard(lock);
        captured.clear();
    }

private:
    mutable std::mutex lock;
    std::vector<LogRecord> captured;
};

LogCapture::LogCapture() : sink(std::make_shared<Sink>()) { previous = replaceLogSink(sink); }

LogCapture::~LogCapture() { replaceLogSink(previous); }

std::vector<LogRecord> LogCapture::records() const { return sink->records(); }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> messages;
    // The records are a copy, so moving texts out leaves the capture intact.
    for (auto& record : sink->records()) messages.push_back(std::move(record.message));
    return messages;
}

bool LogCapture::contains(std::string_view message) const {
    auto all = messages();
    // The whole message must match, not a part of it.
    return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() { sink->clear(); }

}  // namespace platform
