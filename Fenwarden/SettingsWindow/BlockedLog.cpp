/*
 * Decides what the page of blocked connections shows and what its buttons do. `rows` filters the
 * model's log into positions, and the selection, flag and empty-text methods take that result
 * back, so it must come from the log as it is now. The detail methods turn a record into buttons
 * carrying an action, and `perform` sends that action to the bridge. The bridge is locked anew for
 * each use and never kept.
 */
#include "Fenwarden/SettingsWindow/BlockedLog.h"

#include <algorithm>

#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ExternalIP/SiteNames.h"
#include "Fenwarden/SettingsWindow/TableCells.h"
#include "Platform/Text/Numbers.h"

namespace fenwarden {

namespace {

using Reason = BlockRecord::Reason;

// Used twice: these reasons rule out the list button and call for the condition button instead.
bool siteReason(Reason reason) {
    return reason == Reason::siteNotMet || reason == Reason::siteUnverified || reason == Reason::siteUnmeasurable;
}

// Blocks no list entry lifts.
bool beyondLists(Reason reason) {
    return reason == Reason::denied || reason == Reason::closed || reason == Reason::noRoom || siteReason(reason);
}

}  // namespace

BlockedLog::BlockedLog(UIModel& model, std::optional<std::string> selecting,
                       std::function<void(const std::string&)> copyText)
    : model(model), copyText(std::move(copyText)), selected(std::move(selecting)) {}

// Setting the same text again does nothing, so the bridge is not asked repeatedly. Clearing the
// search asks for nothing either and leaves the limit as it is.
void BlockedLog::setSearch(std::string text) {
    if (text == searchText) return;
    searchText = std::move(text);
    if (searchText.empty()) return;
    if (auto actions = model.actions.lock()) actions->raiseBlockLogLimit(true);
}

void BlockedLog::setProgram(std::string name) {
    if (name == programName) return;
    programName = std::move(name);
    if (programName.empty()) return;
    if (auto actions = model.actions.lock()) actions->raiseBlockLogLimit(true);
}

// The id is not checked against the log; one that is missing or filtered out simply gives no
// selected row.
void BlockedLog::select(std::optional<std::string> id) { selected = std::move(id); }

// Both filters must hold: the program's name exactly, and the search text in either the target or
// the program's name. With records of programs A, B, A and A chosen, the result is 0, 2.
std::vector<size_t> BlockedLog::rows() const {
    const auto& log = model.log.get();
    const LocalizedSearch wanted(searchText);
    std::vector<size_t> shown;
    for (size_t at = 0; at < log.size(); ++at) {
        const BlockRecord& record = log[at];
        if (!programName.empty() && record.app != programName) continue;
        if (!searchText.empty() && !wanted.foundIn(record.target) && !wanted.foundIn(record.app)) continue;
        shown.push_back(at);
    }
    return shown;
}

std::set<std::string> BlockedLog::programNames() const {
    std::set<std::string> names;
    for (const auto& record : model.log.get()) names.insert(record.app);
    return names;
}

bool BlockedLog::flags(const std::vector<size_t>& rows) const {
    const auto& log = model.log.get();
    return std::any_of(rows.begin(), rows.end(), [&](size_t at) {
        // The country must be present and also known to the table; an unknown code alone does not
        // reserve the flag slot.
        return log[at].country && TableCells::countryKnown(*log[at].country);
    });
}

std::optional<size_t> BlockedLog::selectedRow(const std::vector<size_t>& rows) const {
    // An empty id counts as no selection.
    if (!selected || selected->empty()) return std::nullopt;
    const auto& log = model.log.get();
    const auto found = std::find_if(rows.begin(), rows.end(), [&](size_t at) { return log[at].id() == *selected; });
    if (found == rows.end()) return std::nullopt;
    // A position within `rows`, not within the log: with rows 0, 2, 5 and the record at 5
    // selected, the result is 2.
    return size_t(found - rows.begin());
}

std::optional<std::string> BlockedLog::emptyText(const std::vector<size_t>& rows) const {
    if (!rows.empty()) return std::nullopt;
    // Records exist but the filters hide them all, which holds whether or not the filter can be
    // reached now.
    if (!model.log.get().empty()) return platform::localized("Nothing found");
    return platform::localized(model.filterUnreachable.get() ? "The filter isn't reachable" : "No blocked connections");
}

std::string BlockedLog::footer() const {
    if (model.filterUnreachable.get())
        return platform::localized("The filter isn't reachable, so today's blocks aren't known · Records are kept "
                                   "for 30 days");
    return localizedFormat("Blocked today: %lld · Records are kept for 30 days",
                           platform::text::formatInteger(model.blockedToday.get(), appLanguage()));
}

bool BlockedLog::canClear() const { return !model.log.get().empty(); }

// The list and rule buttons appear when they apply, in this order; copying the address is always
// offered and comes last.
BlockedLog::Detail BlockedLog::detail(const BlockRecord& record) const {
    Detail shown{record.explanation(), {}};
    if (auto button = listButton(record)) shown.buttons.push_back(std::move(*button));
    if (auto button = ruleButton(record)) shown.buttons.push_back(std::move(*button));
    shown.buttons.push_back({platform::localized("Copy Address"), Action::copyAddress});
    return shown;
}

// Offers a change to the user's list where that could lift the block. Launcher rules and the
// reasons in beyondLists are out of its reach, and a record made in the other list mode says
// nothing about the list now in use.
std::optional<BlockedLog::Button> BlockedLog::listButton(const BlockRecord& record) const {
    if (beyondLists(record.reason) || record.launchedBy || record.listMode != model.listMode.get())
        return std::nullopt;
    if (record.listMode == Policy::ListMode::allowlist)
        return Button{localizedFormat("Allow %@", SiteNames::normalizedHost(record.target)), Action::allow};
    const auto actions = model.actions.lock();
    if (!actions) return std::nullopt;
    // Asked for at the time of display, so a record whose blocking entries have since been removed
    // gets no button. Several entries are all named in the title.
    const auto entries = actions->blockingEntries(record.target);
    if (entries.empty()) return std::nullopt;
    // Removing from the black list shares the action with allowing; both end in allowBlocked,
    // which gets the whole record.
    return Button{localizedFormat("Remove %@ from the black list", joinedWith(entries, ", ")), Action::allow};
}

// At most one button, with the launcher's rule first: a record that meets both conditions gets the
// exemption, not the change of condition.
std::optional<BlockedLog::Button> BlockedLog::ruleButton(const BlockRecord& record) const {
    const auto actions = model.actions.lock();
    if (record.launchedBy && record.appID && actions && actions->launcherRule(record))
        return Button{localizedFormat("Don't Apply the Rule of %@ to This Program",
                                      AppNames::found(*record.launchedBy).name),
                      Action::exempt};
    if (siteReason(record.reason) && record.site)
        return Button{platform::localized("Change Condition…"), Action::changeCondition};
    return std::nullopt;
}

// The bridge is required up front, so even copying the address, which does not use it, does
// nothing once it is gone.
void BlockedLog::perform(Action action, const BlockRecord& record) {
    const auto actions = model.actions.lock();
    if (!actions) return;
    switch (action) {
        case Action::allow: actions->allowBlocked(record); return;
        case Action::exempt: actions->exemptFromLauncherRule(record); return;
        case Action::changeCondition:
            // The site is optional in a record, so it is tested here as well and not left to
            // ruleButton alone.
            if (record.site) actions->changeCondition(*record.site);
            return;
        case Action::copyAddress: copyText(record.target); return;
    }
}

void BlockedLog::lastRowShown() {
    if (auto actions = model.actions.lock()) actions->raiseBlockLogLimit(false);
}

void BlockedLog::clearLog() {
    const auto actions = model.actions.lock();
    if (!actions) return;
    // The alert's callback captures the weak bridge and not this object, so it can run after the
    // page has been closed.
    actions->presentAlert(actions->makeClearBlockLogAlert(), [weak = model.actions] {
        if (auto bridge = weak.lock()) bridge->clearBlockLog();
    });
}

}  // namespace fenwarden
