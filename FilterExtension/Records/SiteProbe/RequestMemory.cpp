/*
 * Remembers for a while which echo services work and which hosts must be left alone, and merges
 * concurrent checks of one service into one. echoWorks answers from memory when the verdict is
 * fresh; otherwise it adds the caller to the host's waiting list and starts a check if none is
 * running. The answer returns through checkArrived, which stores it and releases the list. Memory
 * and waiting lists are touched only on the serial queue, which takes the place of a lock, while
 * completions run on the global queue.
 */
#include "FilterExtension/Records/SiteProbe/RequestMemory.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

// A whole-text decimal number in the C locale, sign allowed; "inf" and "nan"
// read as such and are held to bounds by the caller.
std::optional<double> parseSeconds(std::string_view text) {
    text = platform::text::trimWhitespace(text);
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    // from_chars accepts a minus but no plus, so the plus is stripped by hand; "+-5" must not pass
    // as -5 because of that.
    if (plus && (text.starts_with('+') || text.starts_with('-'))) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<bool> RequestMemory::echoVerdict(const std::string& host, platform::Date now) const {
    auto found = echoes.find(host);
    if (found == echoes.end()) return std::nullopt;
    const double age = now.secondsSince(found->second.at);
    const double freshness = found->second.works ? workingFreshness : failingFreshness;
    // A failing verdict 299 seconds old still counts; at 300 it is stale.
    if (age < freshness) return found->second.works;
    return std::nullopt;
}

void RequestMemory::pause(const std::string& host, const std::optional<std::string>& hint, platform::Date now) {
    double seconds = defaultPause;
    // NaN would pass through clamp unchanged, so it gets the default; infinity may pass, as clamp
    // brings it down to 3600.
    if (hint)
        if (auto parsed = parseSeconds(*hint); parsed && !std::isnan(*parsed)) seconds = *parsed;
    // "-5" becomes 60, "120" stays, "7200" becomes 3600. A new pause replaces the old one even
    // when it ends sooner.
    pausedUntil[host] = now.adding(std::clamp(seconds, shortestPause, longestPause));
}

bool RequestMemory::isPaused(const std::string& host, platform::Date now) const {
    auto found = pausedUntil.find(host);
    return found != pausedUntil.end() && now < found->second;
}

Requests::Requests(Check check) : queue("fenwarden.requests"), check(std::move(check)) {}

Requests& Requests::shared() {
    // Never destroyed, so callbacks that hold its pointer stay valid while the process exits.
    static Requests* const requests = new Requests(SiteProbe::checkEcho);
    return *requests;
}

void Requests::echoWorks(const Echo& echo, std::function<void(Verdict)> completion) {
    queue.async([this, echo, completion = std::move(completion)]() mutable {
        if (auto known = memory.echoVerdict(echo.host, platform::Clock::current().now())) {
            platform::DispatchQueue::global().async([completion = std::move(completion), known] { completion(known); });
            return;
        }
        auto& waiting = validations[echo.host];
        waiting.push_back(std::move(completion));
        // More than one entry means a check is already running, and its answer will serve this
        // caller too.
        if (waiting.size() > 1) return;
        // The check's answer comes back onto the queue.
        check(echo, [this, host = echo.host](Verdict verdict) {
            queue.async([this, host, verdict] { checkArrived(host, verdict); });
        });
    });
}

void Requests::checkArrived(const std::string& host, Verdict verdict) {
    auto waiting = std::move(validations[host]);
    // The entry must go, or the next caller would find a list in place and wait for a check that
    // nobody started.
    validations.erase(host);
    // No verdict leaves an older record untouched.
    if (verdict) memory.echoes[host] = {*verdict, platform::Clock::current().now()};
    platform::DispatchQueue::global().async([waiting = std::move(waiting), verdict] {
        for (const auto& completion : waiting) completion(verdict);
    });
}

void Requests::withMemory(std::function<void(RequestMemory&)> work) {
    queue.async([this, work = std::move(work)] { work(memory); });
}

}  // namespace fenwarden
