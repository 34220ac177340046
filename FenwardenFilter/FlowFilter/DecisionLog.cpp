/*
 * Moves the writing of flow decisions off the deciding thread and folds repeated log lines into
 * one with a count. `note` stores an entry under the lock and queues a drain unless one is due. On
 * the log's queue the drain passes blocked events to `append` and lines to `take`, which keeps one
 * window per key. The windows have no lock of their own and must be touched on that queue alone.
 */
#include "FenwardenFilter/FlowFilter/DecisionLog.h"

#include <utility>

#include "Platform/Time/Clock.h"

namespace fenwarden {
std::shared_ptr<DecisionLog> DecisionLog::make(platform::Logger log, std::function<void(const FilterEvent&)> append) {
    return std::shared_ptr<DecisionLog>(new DecisionLog(std::move(log), std::move(append)));
}

DecisionLog::DecisionLog(platform::Logger log, std::function<void(const FilterEvent&)> append)
    : log(std::move(log)), append(std::move(append)) {}

void DecisionLog::note(std::optional<FilterEvent> blocked, Line line) {
    {
        std::lock_guard guard(lock);
        handedOver.push_back({std::move(blocked), std::move(line)});
        // One drain takes every note handed over until it runs.
        if (std::exchange(drainDue, true)) return;
    }
    queue.async([self = shared_from_this()] { self->drain(); });
}

void DecisionLog::flush() {
    // Drains here rather than only waiting, because a thread in `note` may have stored its entry
    // but not yet queued the drain for it. That drain then finds nothing and ends.
    queue.sync([this] { drain(); });
}

// Takes notes until none is left, so that notes handed over meanwhile ride
// along rather than each asking for a drain of its own. The two lists trade
// places, so neither grows anew for each drain.
void DecisionLog::drain() {
    while (true) {
        {
            std::lock_guard guard(lock);
            if (handedOver.empty()) {
                // Cleared under the lock that showed the list empty, so a later note finds the
                // flag false and queues a new drain.
                drainDue = false;
                return;
            }
            taking.swap(handedOver);
        }
        const double now = platform::Clock::current().uptime();
        for (const auto& each : taking) {
            if (each.blocked) append(*each.blocked);
            take(each.line, now);
        }
        taking.clear();
    }
}

void DecisionLog::take(const Line& line, double now) {
    auto key = keyOf(line);
    const auto found = windows.find(key);
    // After a first line at uptime 10.0 the window ends at 11.0: a repeat at 10.4 is only counted,
    // one at 11.0 starts a new window.
    if (found != windows.end() && now < found->second.end) {
        ++found->second.repeats;
        scheduleClosing();
        return;
    }
    if (found != windows.end()) {
        close(found->second);
        // `emplace` leaves an existing key alone, so the ended window has to go first.
        windows.erase(found);
    }
    write(line, 0);
    windows.emplace(std::move(key), Window{line, now + repeatWindow, 0});
    scheduleClosing();
}

void DecisionLog::scheduleClosing() {
    if (std::exchange(closingDue, true)) return;
    queue.asyncAfter(repeatWindow, [self = shared_from_this()] { self->closeWindows(); });
}

void DecisionLog::close(const Window& window) const {
    if (window.repeats > 0) write(window.line, window.repeats);
}

void DecisionLog::closeWindows() {
    closingDue = false;
    const double now = platform::Clock::current().uptime();
    for (auto window = windows.begin(); window != windows.end();) {
        if (now < window->second.end) {
            ++window;
            continue;
        }
        close(window->second);
        window = windows.erase(window);
    }
    // Windows opened at 10.0 and 10.6 share the timer for 11.0, which closes the first; the second
    // waits for the next run at about 12.0.
    if (!windows.empty()) scheduleClosing();
}

// The first of a kind without a count; its repeats with theirs.
void DecisionLog::write(const Line& line, int64_t repeats) const {
    const char* verdict = line.blocks ? "blocked" : "would block";
    if (repeats == 0) {
        log.info("%{public}s %{private,mask.hash}s %{private,mask.hash}s:%{public}s from %{private,mask.hash}s via "
                 "%{public}s",
                 verdict, line.host.value_or("-"), line.ip.value_or("-"), line.port.value_or("-"),
                 line.app.value_or("?"), line.out.value_or("?"));
        return;
    }
    log.info("%{public}s %{private,mask.hash}s %{private,mask.hash}s:%{public}s from %{private,mask.hash}s via "
             "%{public}s, %ld more within a second",
             verdict, line.host.value_or("-"), line.ip.value_or("-"), line.port.value_or("-"), line.app.value_or("?"),
             line.out.value_or("?"), repeats);
}

// An absent field adds a byte 1 where an empty one adds nothing, so the two get different keys.
// The zero byte before each field keeps "ab", "c" apart from "a", "bc".
std::string DecisionLog::keyOf(const Line& line) {
    std::string key(line.blocks ? "b" : "w");
    for (const auto* field : {&line.host, &line.ip, &line.port, &line.app, &line.out}) {
        key += '\0';
        if (*field) key += **field;
        else key += '\1';
    }
    return key;
}

}  // namespace fenwarden
