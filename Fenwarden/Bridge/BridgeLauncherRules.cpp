// The launcher rule behind a block of a launched program, and taking the
// program out of it.

#include <algorithm>

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Settings/FilterSettings.h"

namespace fenwarden {

// Finds the rule a block came from by the launcher's id, among the active rules. Several may cover
// it, and the longest wins as the closest one: for the launcher "com.a.b.helper" with the rules
// "com.a" and "com.a.b" the result is "com.a.b".
std::optional<std::string> AppBridge::launcherRule(const BlockRecord& record) {
    if (record.reason != BlockRecord::Reason::denied || !record.launchedBy) return std::nullopt;
    const std::string& launcher = *record.launchedBy;
    std::optional<std::string> longest;
    for (const auto& program : settings.activeLaunchedRules().denied) {
        const bool covers = launcher == program || launcher.starts_with(program + ".");
        if (covers && (!longest || program.size() > longest->size())) longest = program;
    }
    return longest;
}

void AppBridge::exemptFromLauncherRule(const BlockRecord& record) {
    if (!record.appID) return;
    const auto rule = launcherRule(record);
    if (!rule) return;
    // The exceptions are replaced as a whole, so the new program is added to a copy of the present
    // ones; one already there causes no change of the settings.
    auto exceptions = launchExceptions(*rule);
    if (std::find(exceptions.begin(), exceptions.end(), *record.appID) != exceptions.end()) return;
    exceptions.push_back(*record.appID);
    settings.setLauncherExceptions(exceptions, *rule);
}

}  // namespace fenwarden
