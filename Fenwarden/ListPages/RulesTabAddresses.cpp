// The addresses tab of the list pages: search, adding, editing in place,
// removal, import, clearing and export of the page's own list.

#include <algorithm>
#include <utility>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

// More entries than this make the search worth showing.
constexpr size_t entriesWithoutSearch = 10;

// "www.example.com" is stored as example.com; "www.com" stays whole.
std::string withoutWww(std::string entry) {
    if (entry.starts_with("www.") && entry.find('.', 4) != std::string::npos) entry.erase(0, 4);
    return entry;
}

std::set<std::string> setOf(const std::vector<std::string>& entries) { return {entries.begin(), entries.end()}; }

// Takes `which` out of the page's list and answers what puts them back;
// nothing to undo when none was there.
UIActions::UndoAction removeEntries(UIActions& actions, const std::set<std::string>& which, bool closed) {
    // `list` is a copy, so the stored list changes only at setEntries, and stays untouched when
    // nothing in `which` was on it.
    FilterSettings& settings = actions.filterSettings();
    auto list = settings.entries(closed);
    auto removed = FilterSettings::removals(which, list);
    if (removed.empty()) return {};
    settings.setEntries(std::move(list), closed);
    return [&actions, removed = std::move(removed), closed] { actions.restoreEntries(removed, closed); };
}

// The cause holds one of two kinds, a download failure or a ready text; std::get throws if a third
// kind is ever added without a branch here.
std::string failureText(const AddressFileError& error) {
    if (const auto* failure = std::get_if<DownloadFailure>(&error.cause)) return failure->message();
    return std::get<std::string>(error.cause);
}

}  // namespace

// An enabled subscription shows the search even over an empty list, as coveringSubscription looks
// there too. Without one, 10 entries leave it hidden and 11 show it.
bool RulesTab::searchShown() const {
    const auto& subscriptions = closed ? model.closedSubscriptions.get() : model.subscriptions.get();
    const bool anyEnabled =
        std::any_of(subscriptions.begin(), subscriptions.end(), [](const auto& item) { return item.enabled; });
    return anyEnabled || entries().size() > entriesWithoutSearch;
}

// Text left in a hidden field must not filter the list: when the search disappears after a
// removal, the remaining entries all show again.
std::string RulesTab::query() const {
    if (!searchShown()) return {};
    return std::string(trimSpacesAndTabs(search.get()));
}

std::vector<ListEntry> RulesTab::shownEntries() {
    const std::string typed = query();
    if (typed.empty()) return entries();
    return found.shown(typed, entries(), version());
}

std::optional<EntrySearch::Cover> RulesTab::coveringEntry() {
    const std::string typed = query();
    if (typed.empty()) return std::nullopt;
    return found.cover(typed, entries(), version());
}

std::optional<std::string> RulesTab::coveringSubscription() const {
    const std::string typed = query();
    const auto actions = bridge();
    if (typed.empty() || !actions) return std::nullopt;
    return actions->subscription(typed, closed);
}

// The "Always Blocked" page is settled first because the list mode has no bearing on it.
std::string RulesTab::availabilityNote() const {
    if (closed) return platform::localized("Unavailable both directly and through the secure connection.");
    if (model.listMode.get() == Policy::ListMode::allowlist) {
        return platform::localized("Available without a secure connection.");
    }
    return platform::localized("Available only through the secure connection.");
}

// Empty text leaves the note alone, so emptying the field after a successful add doesn't take away
// the note about that add.
void RulesTab::typeEntry(const std::string& text) {
    assignChanged(newEntry, text);
    if (!text.empty()) assignChanged(added, std::nullopt);
}

void RulesTab::addEntries() {
    const auto actions = bridge();
    if (!actions) return;
    std::vector<WordEntry> words;
    // A word that doesn't parse is passed on with no entry instead of being dropped, so the
    // outcome can still name it as one to correct.
    for (const std::string_view word : SiteList::words(newEntry.get())) {
        auto entry = SiteList::entry(word);
        if (entry) entry = withoutWww(std::move(*entry));
        words.push_back({std::string(word), std::move(entry)});
    }
    const AddResult result = actions->addResult(actions->filterSettings().addEntries(words, closed));
    added = result;
    // Only the words to correct stay in the field.
    if (!result.failed) assignChanged(newEntry, joinedWith(result.invalid, " "));
    // The search is cleared so that it can't hide the entries about to be lit.
    if (!result.entries.empty()) {
        assignChanged(search, std::string());
        litEntries = setOf(result.entries);
    }
}

void RulesTab::removeEntry(const std::string& value) {
    assignChanged(added, std::nullopt);
    // The local copy shadows the member, so the edit captures no `this` and can be redone after
    // the page is gone.
    const bool closed = this->closed;
    edit("Removal", [value, closed](UIActions& actions) { return removeEntries(actions, {value}, closed); });
}

void RulesTab::startEditing(const std::string& value) {
    // The text is filled in before `editing` is set, so the field has its content by the time it
    // is called for.
    editText = SiteList::readable(value);
    editing = value;
    assignChanged(added, std::nullopt);
    // The field exists only after the next drawing.
    std::weak_ptr<int> alive = lifetime;
    platform::DispatchQueue::main().async([this, alive] {
        if (alive.lock()) editFocused = true;
    });
}

// editText may keep its old content, since startEditing overwrites it; a commitEdit that follows
// finds nothing being edited and returns.
void RulesTab::cancelEdit() { assignChanged(editing, std::nullopt); }

void RulesTab::commitEdit() {
    // Ending an edit can be reported twice, say by a key and then by loss of focus; the second
    // call stops here because the first has reset `editing`.
    if (!editing.get()) return;
    const std::string old = *editing.get();
    editing = std::nullopt;
    const std::string typed(trimSpacesAndTabs(editText.get()));
    // editText was filled with the readable form, so the comparison uses that form too; blank or
    // unchanged text closes the field without an edit or a note.
    if (typed.empty() || typed == SiteList::readable(old)) return;
    auto parsed = SiteList::entry(typed);
    if (!parsed) {
        added = AddResult{.message = localizedFormat("Invalid address: %@", typed), .failed = true};
        return;
    }
    const std::string entry = withoutWww(std::move(*parsed));
    if (entry == old) return;
    const auto actions = bridge();
    if (!actions) return;
    const auto& list = actions->filterSettings().entries(closed);
    // A duplicate is not merged: the old entry stays as it was and the one already listed is lit.
    if (std::find(list.begin(), list.end(), entry) != list.end()) {
        added = AddResult{.message = localizedFormat("%@ is already on the list", SiteList::readable(entry))};
        litEntries = {entry};
        return;
    }
    const bool closed = this->closed;
    // It captures only `closed`, so the edit and its undo share it with the two addresses swapped.
    const auto replace = [closed](UIActions& actions, const std::string& from, const std::string& to) {
        actions.filterSettings().replace(from, to, closed);
    };
    edit("Address change", [old, entry, replace](UIActions& actions) -> UndoAction {
        replace(actions, old, entry);
        return [&actions, old, entry, replace] { replace(actions, entry, old); };
    });
    litEntries = {entry};
}

void RulesTab::importFile() {
    const auto actions = bridge();
    if (actions) actions->chooseAddressFile(fileReadShown());
}

bool RulesTab::importDropped(const std::vector<std::filesystem::path>& files) {
    const auto actions = bridge();
    return actions && actions->importAddresses(files, fileReadShown());
}

AddressFileDone RulesTab::fileReadShown() {
    // The raw `tab` may be used only after `alive` locks, and on the main thread, where the page
    // can't be destroyed between the check and the call.
    return [alive = std::weak_ptr<int>(lifetime), tab = this](const AddressFileRead& read) {
        if (alive.lock()) tab->showFileRead(read);
    };
}

void RulesTab::showFileRead(const AddressFileRead& read) {
    if (const auto* error = std::get_if<AddressFileError>(&read)) {
        added = AddResult{.message = failureText(*error), .failed = true};
        return;
    }
    applyImport(std::get<std::string>(read));
}

void RulesTab::applyImport(const std::string& text) {
    // Redo imports again and the note shows what that import did.
    const auto result = std::make_shared<AddResult>();
    const bool closed = this->closed;
    std::weak_ptr<int> alive = lifetime;
    RulesTab* tab = this;
    const bool made = edit("Importing", [result, text, closed, alive, tab](UIActions& actions) -> UndoAction {
        *result = actions.addResult(actions.filterSettings().add(text, closed));
        // The set is copied now, so a redo that overwrites `result` can't change what this step
        // removes. The list is restored even after the page has gone; only the note needs the
        // page.
        return [&actions, added = setOf(result->added), closed, alive, tab] {
            removeEntries(actions, added, closed);
            if (alive.lock()) assignChanged(tab->added, std::nullopt);
        };
    });
    // Without the bridge `result` is still blank, and showing it would replace the current note
    // with an empty one.
    if (!made) return;
    added = *result;
    if (!result->entries.empty()) {
        assignChanged(search, std::string());
        litEntries = setOf(result->entries);
    }
}

void RulesTab::clearList() {
    const auto actions = bridge();
    if (!actions) return;
    std::weak_ptr<int> alive = lifetime;
    const bool closed = this->closed;
    // The count is taken when the question is asked, but the list is read when the edit runs, so
    // entries added in between are cleared, and restored by undo, as well.
    actions->confirmClearList(int64_t(entries().size()), [this, alive, closed] {
        // The answer may arrive after the page is gone, and `edit` is a call on the page.
        if (!alive.lock()) return;
        edit("List clearing", [closed](UIActions& actions) {
            const auto& list = actions.filterSettings().entries(closed);
            return removeEntries(actions, setOf(list), closed);
        });
    });
}

void RulesTab::exportList() {
    if (const auto actions = bridge()) actions->exportList(closed);
}

}  // namespace fenwarden
