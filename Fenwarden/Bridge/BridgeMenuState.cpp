// The bridge's status menu state: it gathers the inputs and hands them to
// the state's tables.

#include <algorithm>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Settings/FilterSettings.h"

namespace fenwarden {

// Takes a snapshot of the filter, the model and the settings in one call. The status notice is
// made from the same state, so the notification and the menu name a fault with the same words.
StatusMenu::Plain AppBridge::plainMenuState() {
    return StatusMenu::plainState({.setup = filter.setup,
                                   .status = filter.status,
                                   .unresponsive = filter.unresponsive,
                                   .refused = filter.refused(),
                                   .signInPauseActive = signInPause.active,
                                   .blockedToday = model.blockedToday,
                                   .listMode = settings.listMode,
                                   .blackListIsEmpty = blackListIsEmpty()},
                                  collaborators.calendar);
}

StatusMenu::State AppBridge::menuState() {
    const auto plain = plainMenuState();
    // Without a status there is nothing to find problems in, and the menu shows the plain state
    // alone.
    const auto problems = plain.status ? menuProblems(*plain.status) : std::vector<MenuProblem>{};
    // A missing or unreadable value counts as a setup that is not finished.
    const bool setupDone = platform::defaults::readBoolOrNumber(persisted(), "setupDone").value_or(false);
    return StatusMenu::merged(plain, problems, setupDone, [](const std::string& program) {
        return ProgramItem{.name = AppNames::found(program).name, .bundle = program, .file = AppNames::path(program)};
    });
}

std::string AppBridge::listModeNote() const { return StatusMenu::listModeNote(settings.listMode); }

// Tells whether the black list has nothing to block with. Subscriptions that are switched off do
// not count: no addresses and two disabled links still make an empty list, one enabled link does
// not. On the white list the answer is false whatever it holds.
bool AppBridge::blackListIsEmpty() const {
    if (settings.listMode != Policy::ListMode::blocklist || !settings.entries(false).empty()) return false;
    const auto links = settings.linksClosed(false);
    return std::none_of(links.begin(), links.end(), [](const ListLink& link) { return link.enabled; });
}

}  // namespace fenwarden
