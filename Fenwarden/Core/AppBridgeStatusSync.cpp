/*
 * Holds the bridge's members for status, block log, lists and installed programs. The apply and
 * refresh members leave the state untouched, and the queries give empty or false answers. entrySet
 * is the exception, as it reads and may extend `linkSets`.
 */
#include "Fenwarden/Core/AppBridge.h"

namespace fenwarden {

void AppBridge::applyStatus(const std::optional<FilterStatus>&) {}

BlockRecord AppBridge::blockRecord(const FilterEvent&) const { return {}; }

void AppBridge::refreshBlockLog() {}

void AppBridge::applyBlockLog(const std::optional<std::vector<FilterEvent>>&, int64_t) {}

void AppBridge::refreshSecureConnectionApps() {}

void AppBridge::applySecureConnectionApps(const std::optional<std::vector<SecureConnectionApp>>&) {}

// False for every path, including one that exists, as the argument is not looked at.
bool AppBridge::existsOutsideTrash(const std::filesystem::path&) { return false; }

void AppBridge::refreshOpenAtLogin() {}

void AppBridge::setOpenAtLogin(bool) {}

void AppBridge::syncLists() {}

std::vector<ListEntry> AppBridge::listEntries(bool) { return {}; }

std::optional<std::string> AppBridge::deniedNote(const std::string&) const { return std::nullopt; }

std::vector<SubscriptionItem> AppBridge::subscriptionItems(bool) { return {}; }

// Indexing adds an empty set for a link not met before, so there is a set to refer to even then.
// The caller gets a reference to the stored set, not a copy.
const std::set<std::string>& AppBridge::entrySet(const std::string& ofLink) { return linkSets[ofLink].set; }

void AppBridge::applySubscriptionItems(const std::vector<SubscriptionItem>&) {}

std::map<std::string, std::string> AppBridge::programsSeenInstalled() const { return {}; }

bool AppBridge::isProgramInstalled(const std::string&) { return false; }

}  // namespace fenwarden
