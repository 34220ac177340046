// The list, subscription and program actions and the sibling edition's
// settings: they do nothing until their own files beside the settings
// replace this one.

#include "Fenwarden/Core/AppBridge.h"

namespace fenwarden {

// Calls to the list actions here change nothing, and those with a result return an empty one that
// callers have to be ready for.
void AppBridge::exportList(bool) {}
void AppBridge::switchListMode(Policy::ListMode) {}
void AppBridge::finishListModeSwitch(int, Policy::ListMode) {}
void AppBridge::exportThenSwitch(Policy::ListMode) {}
// An empty optional means there is no file result to work with, whichever way the file was to be
// given.
std::optional<AddressFileRead> AppBridge::chooseAddressFile() { return std::nullopt; }
std::optional<AddressFileRead> AppBridge::importAddresses(const std::vector<std::filesystem::path>&) {
    return std::nullopt;
}
AddResult AppBridge::addResult(const AddOutcome&) { return {}; }
void AppBridge::confirmClearList(int64_t, Follow) {}
void AppBridge::restoreEntries(std::vector<FilterSettings::Removal>, bool) {}
DeniedChoice AppBridge::chooseDeniedApps() { return {}; }
DeniedChoice AppBridge::denyApps(const std::vector<std::filesystem::path>&) { return {}; }
// The result is a callable that does nothing rather than an empty action, so running the undo
// needs no test first.
UIActions::UndoAction AppBridge::removeDeniedApps(const std::set<std::string>&) { return [] {}; }
void AppBridge::launchedPrograms(const std::string&, std::function<void(LaunchedList)> completion) {
    // The completion runs before this method returns, so a caller must have its state ready before
    // calling. An empty function is accepted.
    if (completion) completion(std::nullopt);
}
std::vector<std::string> AppBridge::launchExceptions(const std::string&) { return {}; }
std::vector<std::string> AppBridge::blockingEntries(const std::string&) { return {}; }
void AppBridge::allowBlocked(const BlockRecord&) {}
void AppBridge::raiseBlockLogLimit(bool) {}
void AppBridge::clearBlockLog() {}
// A default Alert has empty texts, no buttons and the warning style.
Alert AppBridge::makeClearBlockLogAlert() { return {}; }

void AppBridge::clearExcluded(const platform::UUID&) {}
void AppBridge::refreshLink(const platform::UUID&, std::function<void()> done) {
    // Told at once although nothing is refreshed, so a caller waiting for `done` can go on.
    if (done) done();
}
LinkDetails AppBridge::linkDetails(const platform::UUID&) { return {}; }
std::optional<std::string> AppBridge::subscription(const std::string&, bool) { return std::nullopt; }
void AppBridge::confirmUnsubscribe(const platform::UUID&) {}
void AppBridge::confirmRestorePrevious(const platform::UUID&) {}

void AppBridge::decideSecureConnectionApp(const std::string&, std::optional<SecureConnectionApp::State>) {}
void AppBridge::afterDecision(bool, const std::string&) {}

void AppBridge::readTamselSettings(const std::optional<TamselSettings>&,
                                   std::function<void(std::optional<TamselTransfer>)> then) {
    // The answer is empty whatever settings are passed in, and it too arrives before the method
    // returns.
    if (then) then(std::nullopt);
}
void AppBridge::adoptTamselSettings(const TamselTransfer&) {}
void AppBridge::tellTamselConflict(const FilterStatus&) {}

}  // namespace fenwarden
