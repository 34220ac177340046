/*
 * Serves one tab of either the closed list or the current one, choosing the matching model fields
 * by a flag fixed at construction. Edits go through a single path that makes the change, receives
 * its reversal and registers both with the shared undo target. A change of list mode clears the
 * search and the pending edit state.
 */
#include "Fenwarden/ListPages/RulesTab.h"

#include <utility>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/ListUndo.h"
#include "Fenwarden/PlatformUI/UndoManager.h"

namespace fenwarden {

RulesTab::RulesTab(UIModel& model, bool closed, ListTab tab, UndoManagerSource undoManager)
    : model(model), closed(closed), tab(tab), undoManagerSource(std::move(undoManager)) {
    // Nothing typed for the old list may reach the new one; the lit sets
    // empty themselves.
    modeWatch = model.listMode.observe([this](const Policy::ListMode&) {
        assignChanged(added, std::nullopt);
        assignChanged(editing, std::nullopt);
        assignChanged(search, std::string());
    });
}

const std::vector<ListEntry>& RulesTab::entries() const {
    return closed ? model.closedEntries.get() : model.entries.get();
}

int64_t RulesTab::version() const { return closed ? model.closedVersion : model.entriesVersion; }

platform::Published<std::vector<SubscriptionItem>>& RulesTab::pageSubscriptions() {
    return closed ? model.closedSubscriptions : model.subscriptions;
}

const std::vector<ProgramItem>& RulesTab::deniedPrograms() const { return model.deniedPrograms.get(); }

std::shared_ptr<UIActions> RulesTab::bridge() const { return model.actions.lock(); }

std::shared_ptr<UndoManager> RulesTab::undoManager() const {
    return undoManagerSource ? undoManagerSource() : nullptr;
}

// Answers false only when there is no bridge and nothing was done; without an undo manager the
// edit is still made but cannot be undone. The function given runs again on each redo, so whatever
// it captures must stay valid after this call.
bool RulesTab::edit(const std::string& actionName, std::function<UndoAction(UIActions&)> make) {
    const auto actions = bridge();
    if (!actions) return false;
    UndoAction reverse = make(*actions);
    const auto manager = undoManager();
    if (!manager) return true;
    std::weak_ptr<UIActions> weakActions = model.actions;
    ListUndo::shared().registerStep(manager, actionName, std::move(reverse),
                                    [weakActions, make = std::move(make)]() -> UndoAction {
                                        const auto again = weakActions.lock();
                                        // A callable that does nothing, not an empty one:
                                        // registerStep skips empty reversals, which would break
                                        // the chain of undo and redo.
                                        if (!again) return [] {};
                                        return make(*again);
                                    });
    return true;
}

}  // namespace fenwarden
