// The bridge's menu problems: it gathers what the problems read and arms
// their re-check on the main queue.

#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

// Gathers settings, the known programs of the secure connection and the sites into one set of
// facts, which the problem list and the question about a program both judge together with a
// status. Later checks come back with the deadline they were armed for. One closure in the facts
// holds a bare this, so they must not be kept beyond the bridge's life.
MenuProblems::Facts AppBridge::problemFacts() {
    return {.splitRoutes = settings.splitRoutes,
            .listMode = settings.listMode,
            .hasDeniedApps = !settings.deniedApps.get().empty(),
            .trafficStatistics = settings.trafficStatistics,
            .secureConnectionAppsKnown = secureConnectionAppsKnown,
            .secureConnectionApps = model.secureConnectionApps,
            .sites = model.sites,
            .isInstalled = [this](const std::string& program) { return isProgramInstalled(program); },
            .programName = [](const std::string& program) { return AppNames::found(program).name; }};
}

std::vector<MenuProblem> AppBridge::menuProblems(const FilterStatus& status) {
    return problems.problems(status, problemFacts(), signInPause.settling, platform::now());
}

bool AppBridge::problemLasted(const std::string& id) { return problems.lasted(id, platform::now()); }

std::optional<MenuProblems::Asking> AppBridge::askingProgram(const FilterStatus& status) {
    return MenuProblems::askingProgram(status, problemFacts());
}

void AppBridge::armProblemCheck(platform::Date deadline, double delay) {
    // Held weakly, so a pending check doesn't keep the bridge alive and does nothing once it is
    // gone.
    platform::DispatchQueue::main().asyncAfter(
        delay, [weak = weak_from_this(), deadline] {
            if (auto bridge = weak.lock()) bridge->problemCheckDue(deadline);
        });
}

void AppBridge::problemCheckDue(platform::Date deadline) {
    // Armed checks aren't cancelled here; one whose deadline is turned down leaves the notices and
    // the listener alone.
    if (!problems.recheckDue(deadline)) return;
    updateStateNotice();
    updateProblemNotices();
    if (onStateChange) onStateChange();
}

}  // namespace fenwarden
