#pragma once

// The frame of the two list pages, apart from their widgets: the white or
// black list of the current mode, and "Always Blocked". It holds the page's
// view state, the data its tabs share, the reset when the list mode changes,
// and the rule by which every edit finds the bridge and its undo manager.
// Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Fenwarden/Core/ListEntry.h"
#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/SettingsPage.h"
#include "Fenwarden/Core/SubscriptionItem.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/ListPages/EntrySearch.h"
#include "Platform/Observation/ObservableObject.h"
#include "Platform/Observation/Published.h"
#include "Platform/Observation/Subscription.h"

namespace fenwarden {

class UIModel;
class UndoManager;

// The subject of the program rule sheet, known by the program's identity.
struct ProgramRule {
    ProgramItem program{};

    bool operator==(const ProgramRule& other) const { return program.bundle == other.program.bundle; }
};

class RulesTab final : public platform::ObservableObject {
public:
    using UndoAction = UIActions::UndoAction;
    // The page's undo manager when it has one.
    using UndoManagerSource = std::function<std::shared_ptr<UndoManager>()>;

    // `closed`: the "Always Blocked" page (not a closed site, as elsewhere);
    // else the white or black list of the current list mode.
    RulesTab(UIModel& model, bool closed, ListTab tab, UndoManagerSource undoManager);

    UIModel& model;
    const bool closed;
    // The tab shown; the page's state outlives a change of it.
    ListTab tab;

    platform::Published<std::string> newEntry{*this, {}};
    platform::Published<std::optional<AddResult>> added{*this, std::nullopt};
    platform::Published<std::string> search{*this, {}};
    platform::Published<std::set<std::string>> litEntries{*this, {}};
    platform::Published<std::optional<std::string>> editing{*this, std::nullopt};
    platform::Published<std::string> editText{*this, {}};
    platform::Published<bool> editFocused{*this, false};
    platform::Published<bool> dropOnSites{*this, false};
    platform::Published<std::string> newSubscription{*this, {}};
    platform::Published<std::optional<std::string>> subscribeError{*this, std::nullopt};
    platform::Published<bool> dropOnDenied{*this, false};
    platform::Published<std::set<std::string>> litDenied{*this, {}};
    platform::Published<std::optional<ProgramRule>> ruleShown{*this, std::nullopt};
    platform::Published<bool> denyRefused{*this, false};
    platform::Published<std::optional<SubscriptionItem>> entriesShown{*this, std::nullopt};

    // The page's own list and its version.
    const std::vector<ListEntry>& entries() const;
    int64_t version() const;
    platform::Published<std::vector<SubscriptionItem>>& pageSubscriptions();
    // The subscriptions tab: adds the typed link, or shows why not; returns
    // every address excluded from a subscription, undoably; changes one
    // subscription of the page's list in place, which the bridge stores.
    void subscribe();
    void returnAll(const SubscriptionItem& item);
    void writeSubscription(const platform::UUID& id, const std::function<void(SubscriptionItem&)>& change);
    const std::vector<ProgramItem>& deniedPrograms() const;

    // The application's controller; none while the application shuts down.
    std::shared_ptr<UIActions> bridge() const;
    std::shared_ptr<UndoManager> undoManager() const;

    // Makes an undoable edit: `make` changes the list through the bridge and
    // answers what reverses it. Nothing happens without the bridge; without
    // an undo manager the edit stands unregistered. Redo makes it again, if
    // the bridge is still there. Answers whether the edit was made.
    bool edit(const std::string& actionName, std::function<UndoAction(UIActions&)> make);

    // The addresses tab (RulesTabAddresses.cpp).
    EntrySearch found;
    bool searchShown() const;
    // The search, trimmed; empty while the field is hidden.
    std::string query() const;
    std::vector<ListEntry> shownEntries();
    std::optional<EntrySearch::Cover> coveringEntry();
    std::optional<std::string> coveringSubscription() const;
    std::string availabilityNote() const;
    // The add field's text as the user types it: typing removes the note.
    void typeEntry(const std::string& text);
    void addEntries();
    void removeEntry(const std::string& value);
    void startEditing(const std::string& value);
    void commitEdit();
    void cancelEdit();
    void importFile();
    // Answers whether the drop was taken: it held a file that is no
    // folder. The file is read on a worker; its note follows.
    bool importDropped(const std::vector<std::filesystem::path>& files);
    void applyImport(const std::string& text);
    void clearList();
    void exportList();

    // The programs tab (RulesTabPrograms.cpp).
    void addPrograms();
    // Answers whether the drop was taken: a program was added.
    bool denyDropped(const std::vector<std::filesystem::path>& files);
    void removeProgram(const std::string& bundle);
    void showRule(const ProgramItem& program);

private:
    void showFileRead(const AddressFileRead& read);
    // Shows a read on this page, unless the page has gone by then.
    AddressFileDone fileReadShown();
    void showDenied(const DeniedChoice& choice);

    // Lets work that outlives the page, such as undo steps, find it gone.
    std::shared_ptr<int> lifetime = std::make_shared<int>();
    UndoManagerSource undoManagerSource;
    platform::Subscription modeWatch;
};

}  // namespace fenwarden
