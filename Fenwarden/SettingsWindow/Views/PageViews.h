#pragma once

#include <QWidget>

#include "Fenwarden/Core/BridgeServices.h"

namespace fenwarden {

class PageServices;
class UIModel;

// The view of a settings page, made anew each time the page is shown.
QWidget* makePageView(SettingsPage page, UIModel& model, SettingsNavigation& navigation, PageServices& services);

}  // namespace fenwarden
