/*
 * Turns the programs and two flags into the lines of the box; a Program line holds only an index,
 * so the result is valid just for the same, unchanged list.
 */
#include "Fenwarden/SettingsWindow/SecureConnectionTab.h"

namespace fenwarden::SecureConnectionTab {

std::vector<Line> lines(const std::vector<SecureConnectionItem>& programs, bool searching, bool unreachable) {
    std::vector<Line> shown;
    if (programs.empty() && !searching && !unreachable) shown.emplace_back(NoneFound{});
    for (size_t index = 0; index < programs.size(); ++index) shown.emplace_back(Program{index});
    if (unreachable) {
        shown.emplace_back(Unreachable{});
    } else if (searching) {
        shown.emplace_back(Searching{});
    }
    return shown;
}

}  // namespace fenwarden::SecureConnectionTab
