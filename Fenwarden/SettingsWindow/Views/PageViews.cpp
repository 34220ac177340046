#include "Fenwarden/SettingsWindow/Views/PageViews.h"

#include "Fenwarden/SettingsWindow/Views/FilterPage.h"
#include "Fenwarden/SettingsWindow/Views/SecureConnectionPage.h"

namespace fenwarden {

QWidget* makePageView(SettingsPage page, UIModel& model, SettingsNavigation&, PageServices&) {
    switch (page) {
    case SettingsPage::filter: return new FilterPage(model);
    case SettingsPage::secureConnection: return new SecureConnectionPage(model);
    case SettingsPage::list:
    case SettingsPage::closed:
    case SettingsPage::externalIP:
    case SettingsPage::blocked:
    case SettingsPage::connections:
    case SettingsPage::statistics:
    case SettingsPage::general:
    case SettingsPage::about: break;
    }
    // The other pages come with their own subsystems; until then their
    // header stands above an empty area.
    return new QWidget;
}

}  // namespace fenwarden
