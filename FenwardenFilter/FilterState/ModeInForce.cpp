/*
 * Turns the filter's mode into one phrase through a chain of early returns, so the order of the
 * tests decides. An off mode comes before a missing list, and a missing list comes before
 * observing or enforcing.
 */
#include "FenwardenFilter/FilterState/ModeInForce.h"

#include <string_view>

namespace fenwarden {

std::string modeInForce(Policy::Mode mode, std::optional<Policy::ListMode> listMode, bool paused, bool awaitsClient) {
    constexpr std::string_view closing = "; Always Blocked sites and denied programs are blocked";
    constexpr std::string_view observing = ", observing: nothing is blocked; what the list would block is counted";
    // A pause shows only together with the off mode: observing with `paused` set still reads as
    // observing.
    if (mode == Policy::Mode::off && paused)
        return "paused: every connection passes until the pause ends, then blocking resumes";
    if (mode == Policy::Mode::off) return "off: every connection passes";
    if (!listMode) return "no list chosen yet: every connection passes until setup chooses a white or black list";
    const bool allowList = *listMode == Policy::ListMode::allowlist;
    const std::string list = allowList ? "white list" : "black list";
    if (mode == Policy::Mode::observe) return list + std::string(observing);
    if (!allowList)
        return list + ", enforcing: listed sites go only through the secure connection" + std::string(closing);
    // Only an enforcing white list gets here, so `awaitsClient` changes nothing for a black list
    // or while observing.
    if (awaitsClient) {
        return list +
               ", waiting for an allowed program of the secure connection: until then unlisted connections pass too" +
               std::string(closing);
    }
    return list + ", enforcing: listed sites go directly, every other connection only through the secure connection" +
           std::string(closing);
}

}  // namespace fenwarden
