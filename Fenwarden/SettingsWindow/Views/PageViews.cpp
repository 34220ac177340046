#include "Fenwarden/SettingsWindow/Views/PageViews.h"

#include "Fenwarden/ListPages/Views/ListPageParts.h"
#include "Fenwarden/ListPages/Views/RulesTabView.h"
#include "Fenwarden/SettingsWindow/Views/AboutPage.h"
#include "Fenwarden/SettingsWindow/Views/FilterPage.h"
#include "Fenwarden/SettingsWindow/Views/GeneralPage.h"
#include "Fenwarden/SettingsWindow/Views/SecureConnectionPage.h"

namespace fenwarden {

QWidget* makePageView(SettingsPage page, UIModel& model, SettingsNavigation& navigation, PageServices& services) {
    switch (page) {
    case SettingsPage::filter: return new FilterPage(model);
    case SettingsPage::secureConnection: return new SecureConnectionPage(model);
    case SettingsPage::general: return new GeneralPage(model, services);
    case SettingsPage::about: return new AboutPage(model, services);
    case SettingsPage::list: return new RulesTabView(model, false, navigation, listPageParts());
    // "Always Blocked": cut off also through the secure connection, unlike
    // a watched site's `close`.
    case SettingsPage::closed: return new RulesTabView(model, true, navigation, listPageParts());
    case SettingsPage::externalIP:
    case SettingsPage::blocked:
    case SettingsPage::connections:
    case SettingsPage::statistics: break;
    }
    // The External IP, log and statistics pages come with their own
    // subsystems; until then their header stands above an empty area.
    return new QWidget;
}

}  // namespace fenwarden
