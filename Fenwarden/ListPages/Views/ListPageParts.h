#pragma once

#include "Fenwarden/ListPages/Views/RulesTabView.h"

namespace fenwarden {

// The tabs and sheets of the list pages as the settings window shows them.
RulesTabParts listPageParts();

}  // namespace fenwarden
