#include "Fenwarden/ListPages/Views/ListPageParts.h"

#include "Fenwarden/ListPages/Views/SubscriptionEntriesSheetView.h"
#include "Fenwarden/ListPages/Views/SubscriptionsTabView.h"
#include "Fenwarden/SettingsWindow/Views/Box.h"
#include "Fenwarden/SettingsWindow/Views/Page.h"

namespace fenwarden {

RulesTabParts listPageParts() {
    RulesTabParts parts;
    parts.fill = [](RulesTab& tab, Page& page, Box& box) {
        switch (tab.tab) {
        case ListTab::subscriptions:
            // A box of each subscription, not the one box of a list.
            box.hide();
            page.add(new SubscriptionsTabView(tab));
            return;
        case ListTab::addresses:
        case ListTab::programs: return;
        }
    };
    parts.entriesSheet = [](RulesTab& tab, const SubscriptionItem& item, std::function<void()> done,
                            QWidget* parent) -> QDialog* {
        return new SubscriptionEntriesSheetView(tab.model, item, std::move(done), parent);
    };
    return parts;
}

}  // namespace fenwarden
