#include "Fenwarden/SettingsWindow/Views/PageViews.h"

namespace fenwarden {

QWidget* makePageView(SettingsPage, UIModel&, SettingsNavigation&, PageServices&) {
    // The pages come with their own subsystems; until then their header
    // stands above an empty area.
    return new QWidget;
}

}  // namespace fenwarden
