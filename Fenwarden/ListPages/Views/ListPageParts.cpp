/*
 * Builds the set of callbacks through which the frame of the list pages gets its content: box
 * texts, tab filling, file drops and the two sheets. The callbacks capture nothing and read the
 * selected tab from the RulesTab handed to them at each call, so one set serves whichever tab is
 * selected.
 */
#include "Fenwarden/ListPages/Views/ListPageParts.h"

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/ListPages/Views/AddressesTab.h"
#include "Fenwarden/ListPages/Views/ProgramRuleSheetView.h"
#include "Fenwarden/ListPages/Views/ProgramsTab.h"
#include "Fenwarden/ListPages/Views/SubscriptionEntriesSheetView.h"
#include "Fenwarden/ListPages/Views/SubscriptionsTabView.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

RulesTabParts listPageParts() {
    RulesTabParts parts;
    parts.boxTexts = [](RulesTab& tab) -> Box::Texts {
        switch (tab.tab) {
        case ListTab::addresses: return {.note = tab.availabilityNote()};
        case ListTab::programs:
            return {.note = platform::localized("Internet access is blocked completely for these programs, including "
                                                "through the secure connection. The local network stays available."),
                    .footer = platform::localized("The blocking applies from the moment the program is added. "
                                                  "Connections already open remain until it is restarted.")};
        case ListTab::subscriptions: return {};
        }
        // Reached only with a value outside the three cases. The switch has no default, so a
        // compiler can still warn when a new tab is left out.
        return {};
    };
    parts.fill = [](RulesTab& tab, Page& page, Box& box) {
        switch (tab.tab) {
        case ListTab::addresses: AddressesTab::fill(tab, page, box); break;
        case ListTab::programs: ProgramsTab::fill(tab, page, box); break;
        case ListTab::subscriptions:
            // A box of each subscription, not the one box of a list.
            box.hide();
            page.add(new SubscriptionsTabView(tab));
            break;
        }
    };
    parts.dropFiles = [](RulesTab& tab, const std::vector<std::filesystem::path>& files) {
        // Subscriptions would fall to the import here, but RulesTabView has no drop flag for that
        // tab and so takes no drops on it.
        return tab.tab == ListTab::programs ? tab.denyDropped(files) : tab.importDropped(files);
    };
    parts.ruleSheet = [](RulesTab& tab, const ProgramRule& rule, std::function<void()> done, QWidget* parent) {
        // The view owns the sheet's state, and `done` moves into that state rather than into the
        // view.
        return new ProgramRuleSheetView(std::make_unique<ProgramRuleSheet>(tab.model, rule, std::move(done)), parent);
    };
    parts.entriesSheet = [](RulesTab& tab, const SubscriptionItem& item, std::function<void()> done,
                            QWidget* parent) -> QDialog* {
        return new SubscriptionEntriesSheetView(tab.model, item, std::move(done), parent);
    };
    return parts;
}

}  // namespace fenwarden
