#include "Fenwarden/SettingsWindow/Views/PageViews.h"

#include "Fenwarden/SettingsWindow/Views/AboutPage.h"
#include "Fenwarden/SettingsWindow/Views/FilterPage.h"
#include "Fenwarden/SettingsWindow/Views/GeneralPage.h"
#include "Fenwarden/SettingsWindow/Views/SecureConnectionPage.h"

namespace fenwarden {

QWidget* makePageView(SettingsPage page, UIModel& model, SettingsNavigation&, PageServices& services) {
    switch (page) {
    case SettingsPage::filter: return new FilterPage(model);
    case SettingsPage::secureConnection: return new SecureConnectionPage(model);
    case SettingsPage::general: return new GeneralPage(model, services);
    case SettingsPage::about: return new AboutPage(model, services);
    case SettingsPage::list:
    case SettingsPage::closed:
    case SettingsPage::externalIP:
    case SettingsPage::blocked:
    case SettingsPage::connections:
    case SettingsPage::statistics: break;
    }
    // The list, External IP, log and statistics pages come with their own
    // subsystems; until then their header stands above an empty area.
    return new QWidget;
}

}  // namespace fenwarden
