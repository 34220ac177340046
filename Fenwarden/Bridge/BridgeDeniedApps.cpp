// The bridge's actions on denied programs and their launcher rules.

#include <algorithm>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/PlatformUI/FilePanels.h"
#include "Fenwarden/Settings/FilterSettings.h"

namespace fenwarden {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The programs of the secure connection that the filter lets through:
// allowed ones and those it proposes.
std::vector<std::string> secureConnectionPrograms(const std::vector<SecureConnectionItem>& items) {
    // The state is tested against `ignored` alone, so a program the user has not decided about yet
    // is protected from denial just like an allowed one.
    std::vector<std::string> programs;
    for (const auto& item : items) {
        if (item.state != SecureConnectionApp::State::ignored) programs.push_back(item.program.bundle);
    }
    return programs;
}

// The program itself or one that lives inside it.
bool isPartOf(const std::string& identity, const std::string& program) {
    // The dot keeps a mere common beginning from matching: for "com.foo", "com.foo.helper" is part
    // of it and "com.foobar" is not. The index is in range, since an identity that starts with the
    // program and differs from it must be longer.
    return identity == program || (identity.starts_with(program) && identity[program.size()] == '.');
}

}  // namespace

DeniedChoice AppBridge::chooseDeniedApps() {
    collaborators.app.bringToFront();
    const auto chosen = panels().openPrograms();
    if (chosen.empty()) return {};
    return denyApps(chosen);
}

DeniedChoice AppBridge::denyApps(const std::vector<std::filesystem::path>& at) {
    const auto places =
        collaborators.programPlaces ? collaborators.programPlaces() : ChosenPrograms::Places::standard();
    const auto secure = secureConnectionPrograms(model.secureConnectionApps);
    DeniedChoice choice;
    // A copy, extended in the loop and stored at most once after it, so a choice of many programs
    // makes a single change of the settings.
    auto denied = settings.deniedApps.get();
    for (const auto& item : at) {
        const auto identity = ChosenPrograms::identity(item, places);
        // An item without an identity is passed over silently: it counts neither as taken nor as
        // refused.
        if (!identity) continue;
        if (std::any_of(secure.begin(), secure.end(),
                        [&](const std::string& program) { return isPartOf(*identity, program); })) {
            // One refused program does not stop the rest; the flag only tells the caller that at
            // least one was left out.
            choice.refused = true;
            continue;
        }
        // `taken` also names programs that were denied before, so the caller learns of them too;
        // two paths with the same identity give one entry.
        if (!contains(choice.taken, *identity)) choice.taken.push_back(*identity);
        if (!contains(denied, *identity)) denied.push_back(*identity);
    }
    if (denied != settings.deniedApps.get()) settings.setDeniedApps(denied);
    return choice;
}

UIActions::UndoAction AppBridge::removeDeniedApps(const std::set<std::string>& identities) {
    auto remaining = settings.deniedApps.get();
    // Takes the programs out of `remaining` and returns what the undo needs to put them back.
    auto removed = FilterSettings::removals(identities, remaining);
    settings.setDeniedApps(remaining);
    // Their launcher rules went with them and stay gone.
    return weakly([removed = std::move(removed)](AppBridge& bridge) {
        // Merged into the list as it stands when the undo runs, not into a saved copy, so programs
        // denied in the meantime are not lost.
        auto restored = FilterSettings::restore(removed, bridge.settings.deniedApps);
        bridge.settings.setDeniedApps(restored);
    });
}

std::vector<std::string> AppBridge::launchExceptions(const std::string& of) {
    // Reads the stored rules, whereas launchedPrograms goes by the active ones.
    const auto& except = settings.launched.get().deniedExcept;
    const auto found = except.find(of);
    return found == except.end() ? std::vector<std::string>{} : found->second;
}

void AppBridge::launchedPrograms(const std::string& of, std::function<void(LaunchedList)> completion) {
    const auto rules = settings.activeLaunchedRules();
    // Without an active rule for the program the filter is not asked, and the completion runs
    // before this method returns. An empty list means no launched programs, while nullopt, below,
    // means that no answer came.
    if (!contains(rules.denied, of)) return completion(std::vector<LaunchedProgram>{});
    LaunchedQuery query{{of}, {}};
    if (const auto found = rules.deniedExcept.find(of); found != rules.deniedExcept.end()) {
        query.except.insert(*found);
    }
    filter.launchedPrograms(query, [of, completion = std::move(completion)](LaunchedList answered) {
        if (!answered) return completion(std::nullopt);
        // Launches counted under another entry are dropped, so the list holds just what this
        // program's own rule covers.
        std::erase_if(*answered, [&](const LaunchedProgram& program) { return program.entry != of; });
        completion(std::move(answered));
    });
}

}  // namespace fenwarden
