// The actions of the subscriptions tab.

#include <algorithm>
#include <functional>
#include <memory>

#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/RulesTab.h"

namespace fenwarden {

void RulesTab::subscribe() {
    const auto actions = bridge();
    if (!actions) return;
    const auto refusal = actions->addLink(newSubscription.get(), closed);
    // Success assigns an empty refusal, which removes an earlier error. The link leaves the field
    // only then, so a refused one can be corrected.
    assignChanged(subscribeError, refusal);
    if (!refusal) assignChanged(newSubscription, std::string());
}

void RulesTab::returnAll(const SubscriptionItem& item) {
    const platform::UUID id = item.id;
    // The undo step may outlive the controller, so it holds it weakly and does nothing once it is
    // gone.
    const std::weak_ptr<UIActions> weakActions = model.actions;
    // Redo reads the set again, which undo has just put back.
    edit("Address change", [id, weakActions](UIActions& actions) -> UndoAction {
        // The exclusions must be read before clearExcluded, or undo would have nothing to put
        // back.
        auto saved = actions.linkDetails(id).removed;
        actions.clearExcluded(id);
        return [id, weakActions, saved = std::move(saved)] {
            if (const auto again = weakActions.lock()) again->setExcluded(saved, true, id);
        };
    });
}

void RulesTab::writeSubscription(const platform::UUID& id, const std::function<void(SubscriptionItem&)>& change) {
    auto& list = pageSubscriptions();
    // The change is made on a copy and published as one assignment. An unknown id, or a change
    // that leaves the item equal, publishes nothing and so causes no storing.
    auto items = list.get();
    const auto found = std::find_if(items.begin(), items.end(), [&](const SubscriptionItem& item) { return item.id == id; });
    if (found == items.end()) return;
    const SubscriptionItem before = *found;
    change(*found);
    if (*found == before) return;
    list = std::move(items);
}

}  // namespace fenwarden
