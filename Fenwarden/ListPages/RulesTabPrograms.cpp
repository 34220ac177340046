// The programs tab of the list pages: the denied programs, added through
// the open panel or by a drop, removed with undo, and their rule sheet.

#include <algorithm>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/ListPages/ProgramRows.h"
#include "Fenwarden/ListPages/RulesTab.h"

namespace fenwarden {

// One program with both a file and a note gives the taller height to the whole list; one with only
// a file or only a note doesn't count, and an empty list gets 38.
double programRowHeight(const std::vector<ProgramItem>& programs) {
    const bool threeLines =
        std::any_of(programs.begin(), programs.end(), [](const ProgramItem& item) { return item.file && item.note; });
    return threeLines ? 52 : 38;
}

// "/opt/tools/run" gives "/opt/tools", which abbreviatedHome then shortens against `home`.
std::string programFolder(const std::string& file, const std::filesystem::path& home) {
    return abbreviatedHome(std::filesystem::path(file).parent_path().string(), home);
}

void RulesTab::addPrograms() {
    if (const auto actions = bridge()) showDenied(actions->chooseDeniedApps());
}

bool RulesTab::denyDropped(const std::vector<std::filesystem::path>& files) {
    const auto actions = bridge();
    if (!actions) return false;
    const DeniedChoice choice = actions->denyApps(files);
    // The choice is shown even when nothing was taken, so a drop answered with false can still
    // display its refusal.
    showDenied(choice);
    return !choice.taken.empty();
}

void RulesTab::showDenied(const DeniedChoice& choice) {
    // The flag is written for every choice, so an accepted one clears an earlier refusal; the lit
    // programs change only when something was taken.
    assignChanged(denyRefused, choice.refused);
    if (!choice.taken.empty()) litDenied = std::set<std::string>(choice.taken.begin(), choice.taken.end());
}

void RulesTab::removeProgram(const std::string& bundle) {
    assignChanged(denyRefused, false);
    edit("Removal", [bundle](UIActions& actions) { return actions.removeDeniedApps({bundle}); });
}

void RulesTab::showRule(const ProgramItem& program) { ruleShown = ProgramRule{program}; }

}  // namespace fenwarden
