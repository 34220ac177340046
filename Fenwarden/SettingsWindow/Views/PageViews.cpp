/*
 * Turns a page's identifier into a new widget, passing on just the model, navigation or services
 * its constructor takes.
 */
#include "Fenwarden/SettingsWindow/Views/PageViews.h"

#include "Fenwarden/ExternalIPPage/Views/ExternalIPPage.h"
#include "Fenwarden/ListPages/Views/ListPageParts.h"
#include "Fenwarden/ListPages/Views/RulesTabView.h"
#include "Fenwarden/SettingsWindow/Views/AboutPage.h"
#include "Fenwarden/SettingsWindow/Views/BlockedPage.h"
#include "Fenwarden/SettingsWindow/Views/ConnectionsPage.h"
#include "Fenwarden/SettingsWindow/Views/FilterPage.h"
#include "Fenwarden/SettingsWindow/Views/GeneralPage.h"
#include "Fenwarden/SettingsWindow/Views/SecureConnectionPage.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsPage.h"

namespace fenwarden {

// The widget comes back without a parent, so the caller must give it one or delete it. Pages such
// as GeneralPage keep references to what they are given, so the model and services must outlive
// them.
QWidget* makePageView(SettingsPage page, UIModel& model, SettingsNavigation& navigation, PageServices& services) {
    switch (page) {
    case SettingsPage::filter: return new FilterPage(model);
    case SettingsPage::secureConnection: return new SecureConnectionPage(model);
    case SettingsPage::general: return new GeneralPage(model, services);
    case SettingsPage::about: return new AboutPage(model, services);
    // One view serves both lists, and the flag tells them apart: false here, true for the closed
    // sites.
    case SettingsPage::list: return new RulesTabView(model, false, navigation, listPageParts());
    // "Always Blocked": cut off also through the secure connection, unlike
    // a watched site's `close`.
    case SettingsPage::closed: return new RulesTabView(model, true, navigation, listPageParts());
    case SettingsPage::externalIP: return new ExternalIPPage(model, services);
    case SettingsPage::statistics: return new StatisticsPage(model, navigation);
    case SettingsPage::blocked: return new BlockedPage(model, navigation.blockSelection, services);
    case SettingsPage::connections: return new ConnectionsPage(model);
    }
    // Reached only by a value outside the cases. The switch has no default, so compilers can warn
    // when a new page is left out.
    return new QWidget;
}

}  // namespace fenwarden
