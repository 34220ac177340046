#include "Fenwarden/SettingsWindow/SecureConnectionTab.h"

namespace fenwarden::SecureConnectionTab {

std::vector<Line> lines(const std::vector<SecureConnectionItem>& programs, bool searching) {
    std::vector<Line> shown;
    if (programs.empty() && !searching) shown.emplace_back(NoneFound{});
    for (size_t index = 0; index < programs.size(); ++index) shown.emplace_back(Program{index});
    if (searching) shown.emplace_back(Searching{});
    return shown;
}

}  // namespace fenwarden::SecureConnectionTab
