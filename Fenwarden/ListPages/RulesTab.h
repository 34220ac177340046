#pragma once

// The frame of the two list pages, apart from their widgets: the white or
// black list of the current mode, and "Always Blocked". It holds the page's
// view state, the data its tabs share, the reset when the list mode changes,
// and the rule by which every edit finds the bridge and its undo manager.
// Main thread only.

#include <cstdint>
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

private:
    UndoManagerSource undoManagerSource;
    platform::Subscription modeWatch;
};

}  // namespace fenwarden
