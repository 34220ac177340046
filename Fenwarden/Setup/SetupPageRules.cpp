// The rules of the setup pages after the first two steps' navigation: the
// installation checks, the choices, the list page and the completion.

#include <algorithm>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/Setup/SetupState.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Kind = FilterController::Setup::Kind;
using Mark = SetupState::Mark;

constexpr std::string_view www = "www.";

bool isWhite(Policy::ListMode mode) { return mode == Policy::ListMode::allowlist; }

// "www." with a domain of two or more labels is stored as that domain.
std::optional<std::string> withoutWWW(std::optional<std::string> entry) {
    if (entry && entry->starts_with(www) && entry->find('.', www.size()) != std::string::npos) {
        return entry->substr(www.size());
    }
    return entry;
}

}  // namespace

// The installation page.

Mark SetupState::extensionMark(Kind setup, bool extensionActive) {
    // Together with filteringMark() this splits one setup state over two marks. A failure belongs
    // to the extension only while the extension isn't active; once it is, this mark is done and
    // the failure shows at the filtering. So a failure marks exactly one of the two as failed.
    switch (setup) {
        case Kind::waiting:
        case Kind::removed: return Mark::pending;
        case Kind::installing: return extensionActive ? Mark::done : Mark::working;
        case Kind::needsApproval: return Mark::working;
        case Kind::ready: return Mark::done;
        case Kind::failed: return extensionActive ? Mark::done : Mark::failed;
    }
    return Mark::pending;
}

Mark SetupState::filteringMark(Kind setup, bool extensionActive) {
    switch (setup) {
        case Kind::ready: return Mark::done;
        // Without an active extension the filtering was never reached, so it stays pending and the
        // extension's mark shows the failure.
        case Kind::failed: return extensionActive ? Mark::failed : Mark::pending;
        case Kind::waiting:
        case Kind::installing:
        case Kind::needsApproval:
        case Kind::removed: return extensionActive ? Mark::working : Mark::pending;
    }
    return Mark::pending;
}

// While the installation runs and once it is ready there is nothing to press. A removed extension
// is installed the same way as one that never was.
SetupState::InstallAction SetupState::installAction(Kind setup) {
    switch (setup) {
        case Kind::waiting:
        case Kind::removed: return InstallAction::install;
        case Kind::needsApproval: return InstallAction::askAgain;
        case Kind::failed: return InstallAction::retry;
        case Kind::installing:
        case Kind::ready: return InstallAction::none;
    }
    return InstallAction::none;
}

FilterController::Setup SetupState::shownSetup() const {
    // A refusal goes before whatever state the setup has. It is turned into a failed setup with
    // its own text, so code that reads the result needs no separate case for it.
    if (!filter.refused()) return filter.setup.get();
    return FilterController::Setup::failed(
        platform::localized("The filter refused this copy of Fenwarden: only a copy that only root can change may "
                            "control it. Start the copy that scripts/run names."));
}

std::string SetupState::failureText(const FilterController::Setup& setup) {
    // The setup's own text goes first; the general sentence stands in when it has none.
    if (!setup.text.empty()) return setup.text;
    return platform::localized("The filter doesn't work without this permission.");
}

void SetupState::install() { filter.activateExtension(); }

void SetupState::askAgain() { filter.openSystemSettings(); }

// The mode, connection and route pages.

void SetupState::chooseListMode(Policy::ListMode mode) {
    // The actions are held weakly by the model. Once they are gone the choice does nothing, as
    // elsewhere in this class.
    if (auto bridge = actions()) bridge->switchListMode(mode);
}

std::string SetupState::modeDetail(Policy::ListMode mode) {
    return platform::localized(isWhite(mode)
                                   ? "Direct connections to the internet are allowed only for the addresses on the "
                                     "white list. All other traffic requires a secure connection."
                                   : "Direct connections to the internet are forbidden only for the addresses on "
                                     "the black list. All other traffic goes without restrictions.");
}

// Builds the programs first and at most one note after them. With two programs and a search
// running, both programs get a divider and "Searching…" follows; with no search and the filter
// reachable, only the first gets one and no note follows.
std::vector<SetupState::ProgramLine> SetupState::programLines() const {
    const auto& items = model.secureConnectionApps.get();
    const bool searching = model.searchingPrograms.get();
    const bool unreachable = model.filterUnreachable.get();
    std::vector<ProgramLine> lines;
    // "None found" is said only when the search is over and the filter could be asked; otherwise
    // an empty list proves nothing.
    if (items.empty() && !searching && !unreachable) {
        lines.push_back({.note = platform::localized("No such programs found yet.")});
    }
    for (const auto& item : items) {
        // The last program is known by its id, so ids must be unique in the list. It needs a
        // divider only when a note follows.
        const bool last = item.id() == items.back().id();
        lines.push_back({.item = item, .divider = searching || unreachable || !last});
    }
    // An unreachable filter hides the search note, so the two never show together.
    if (unreachable) {
        lines.push_back({.note = platform::localized("The filter isn't reachable")});
    } else if (searching) {
        lines.push_back({.note = platform::localized("Searching…"), .searching = true});
    }
    return lines;
}

bool SetupState::anyProgramAllowed() const {
    const auto& items = model.secureConnectionApps.get();
    return std::any_of(items.begin(), items.end(),
                       [](const auto& item) { return item.state == SecureConnectionApp::State::allowed; });
}

// In white list mode an empty program list warns too, since no program in it is allowed.
bool SetupState::showsConnectionWarning() const { return isWhite(model.listMode) && !anyProgramAllowed(); }

std::string SetupState::routeDetail(Policy::ListMode mode) {
    return platform::localized(isWhite(mode)
                                   ? "Addresses on the white list go directly, and all other traffic goes through "
                                     "the secure connection. The program of the secure connection needs no routes "
                                     "of its own."
                                   : "Addresses on the black list go only through the secure connection, and all "
                                     "other traffic goes directly. The program of the secure connection needs no "
                                     "routes of its own.");
}

void SetupState::setSplitRoutes(bool on) { assignChanged(model.splitRoutes, on); }

// The list page.

std::string SetupState::listDetail(Policy::ListMode mode) {
    return platform::localized(isWhite(mode)
                                   ? "Addresses on the white list are available without a secure connection."
                                   : "Addresses on the black list are available only through a secure connection.");
}

void SetupState::entryChanged(const std::string& text) {
    // addEntry() empties the field after a success, which calls this with empty text. The result
    // must survive that and goes only when the user types again.
    if (!text.empty()) added = std::nullopt;
}

void SetupState::addEntry() {
    auto bridge = actions();
    if (!bridge) return;
    const std::string text = newEntry;
    // A field with nothing but spaces and tabs is left alone and gives no result.
    if (text.find_first_not_of(" \t") == std::string::npos) return;
    std::vector<WordEntry> words;
    for (const auto word : SiteList::words(text)) {
        // Each word goes along as typed beside the entry read from it, even when that entry has no
        // value, so addEntries() gets all the words.
        words.push_back({std::string(word), withoutWWW(SiteList::entry(word))});
    }
    const auto outcome = bridge->filterSettings().addEntries(words, false);
    const AddResult result = bridge->addResult(outcome);
    added = result;
    // After a failure the text stays in the field, where the user can correct it.
    if (!result.failed) newEntry = "";
}

void SetupState::removeEntry(const std::string& value) {
    auto bridge = actions();
    if (!bridge) return;
    FilterSettings& settings = bridge->filterSettings();
    auto list = settings.entries(false);
    // The change is made on a local copy, which is stored only when something was removed. A value
    // that isn't in the list causes no write.
    if (!FilterSettings::removals({value}, list).empty()) settings.setEntries(std::move(list), false);
}

std::vector<SetupState::EntryRow> SetupState::entryRows() const {
    const auto& entries = model.entries.get();
    std::vector<EntryRow> rows;
    // The entry stored last comes first: a, b, c gives the rows c, b, a, and the third field is
    // true for c alone. With no entries the loop doesn't run, so back() is never called on an
    // empty list.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        rows.push_back({entry->value, SiteList::readable(entry->value), entry->value == entries.back().value});
    }
    return rows;
}

// The statistics and completion pages.

bool SetupState::addressesEnabled() const { return model.trafficStatistics.get(); }

// The order matters: a filter that has yielded is reported as such even when it is also not armed.
// Before any status has arrived the answer is working.
SetupState::Completion SetupState::completion() const {
    const auto& status = filter.status.get();
    if (status && status->yieldedToTamsel.value_or(false)) return Completion::yielded;
    if (status && status->armed == false) return Completion::waiting;
    return Completion::working;
}

std::string SetupState::completionText(Completion state) {
    // Each state must set the sentence, since it is used below without a check; a new state needs
    // its own case.
    const char* sentence = nullptr;
    switch (state) {
        case Completion::yielded:
            sentence = "For the filter to work, remove Fenwarden Tamsel. Once the window is closed, %@ keeps "
                       "working in the background.";
            break;
        case Completion::waiting:
            sentence = "The white list starts working once a secure connection is chosen. Once the window is "
                       "closed, %@ keeps working in the background.";
            break;
        case Completion::working:
            sentence = "The filter is on and checks all connections of this device. Once the window is closed, "
                       "%@ keeps working in the background.";
            break;
    }
    // The sentence is looked up with its %@ still in place and filled afterwards, so a translation
    // can put the name where it fits.
    return platform::localizedFormat(platform::localized(sentence), "Fenwarden");
}

// Relies on the connection page being among the setup steps. Setting the step also saves it,
// through stepChanged().
void SetupState::chooseConnection() { step = *SetupSteps::step(SetupPage::connection); }

}  // namespace fenwarden
