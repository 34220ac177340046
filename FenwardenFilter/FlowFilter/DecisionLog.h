#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "FenwardenRules/Events/FilterEvent.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Logging/Logger.h"

namespace fenwarden {

// What a decision the policy does not allow leaves behind, written on a
// queue of its own so that the deciding thread only hands it over: the
// blocked event for the block log, and the log line. The first line of one
// verdict, program, target and interface is written as it comes; its repeats
// within the next second become one line with their count when that second
// ends.
//
// `note` may be called from any thread; the lock guards only the handed-over
// notes. `flush` waits until every note handed over before it is written and
// must not be called on the log's queue.
class DecisionLog : public std::enable_shared_from_this<DecisionLog> {
public:
    struct Line {
        bool blocks = false;
        std::optional<std::string> host;
        std::optional<std::string> ip;
        std::optional<std::string> port;
        std::optional<std::string> app;
        std::optional<std::string> out;

        bool operator==(const Line&) const = default;
    };

    static constexpr double repeatWindow = 1;

    // `append` hands a blocked event to the block log.
    static std::shared_ptr<DecisionLog> make(platform::Logger log, std::function<void(const FilterEvent&)> append);

    void note(std::optional<FilterEvent> blocked, Line line);
    void flush();

private:
    struct Note {
        std::optional<FilterEvent> blocked;
        Line line;
    };
    struct Window {
        Line line;
        double end = 0;  // uptime
        int64_t repeats = 0;
    };

    DecisionLog(platform::Logger log, std::function<void(const FilterEvent&)> append);

    void drain();
    void take(const Line& line, double now);
    void closeWindows();
    void scheduleClosing();
    // Writes the window's repeats, if any.
    void close(const Window& window) const;
    void write(const Line& line, int64_t repeats) const;
    static std::string keyOf(const Line& line);

    const platform::Logger log;
    const std::function<void(const FilterEvent&)> append;
    const platform::DispatchQueue queue{"decision-log"};

    std::mutex lock;
    std::vector<Note> handedOver;  // guarded by lock
    bool drainDue = false;         // guarded by lock

    // On `queue` only.
    std::vector<Note> taking;  // the notes a drain took, empty between drains
    std::unordered_map<std::string, Window> windows;
    bool closingDue = false;
};

}  // namespace fenwarden
