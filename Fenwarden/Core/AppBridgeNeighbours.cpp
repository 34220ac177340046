// Operations of the bridge that the status menu, the notices, the settings
// import and the problem report own. They do nothing until those arrive.

#include "Fenwarden/Core/AppBridge.h"

namespace fenwarden {

void AppBridge::menuClosed() {}
void AppBridge::refreshOpenMenu() {}
void AppBridge::showSetup() {}
void AppBridge::finishSetup() {}
void AppBridge::watchConnections() {}
// Gives no rule for any record, so callers have to handle the empty optional.
std::optional<std::string> AppBridge::launcherRule(const BlockRecord&) { return std::nullopt; }
void AppBridge::changeCondition(const std::string&) {}
void AppBridge::loadTraffic() {}
void AppBridge::loadAddresses(const TrafficReport::Span&) {}
void AppBridge::clearTraffic() {}
// The alert carries no text and no buttons, so there is no index to turn into an answer with
// Alert::response.
Alert AppBridge::makeClearTrafficAlert() { return {}; }

void AppBridge::updateStateNotice() {}
void AppBridge::updateProblemNotices() {}
void AppBridge::watchOutage(const FilterStatus&) {}
void AppBridge::tellSharedAddresses(const FilterStatus&) {}
void AppBridge::reconcileDeliveredNotices(const std::vector<DeliveredNotification>&) {}
void AppBridge::addSharedSiteToList(const std::string&) {}
// No path comes back for any argument, so a notice has to do without an attachment.
std::optional<std::filesystem::path> AppBridge::noticeAttachment(const std::string&) { return std::nullopt; }
void AppBridge::noteProposedPrograms(const FilterStatus&) {}

void AppBridge::loadLastImport() {}
void AppBridge::importSettings(const std::filesystem::path&) {}
void AppBridge::chooseSettingsFile(bool) {}
void AppBridge::resumePendingImport() {}
void AppBridge::cancelPendingImport() {}

// The text is an empty JSON object rather than an empty string, so it still parses as JSON; the
// flag makes no difference.
std::string AppBridge::technicalReport(bool) { return "{}"; }
// Answers false without asking the filter.
bool AppBridge::serverBlocked() const { return false; }
void AppBridge::confirmRemoval() {}

}  // namespace fenwarden
