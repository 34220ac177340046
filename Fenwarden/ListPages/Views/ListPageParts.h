#pragma once

#include "Fenwarden/ListPages/Views/RulesTabView.h"

namespace fenwarden {

// The tabs and sheets of the application's list pages.
RulesTabParts listPageParts();

}  // namespace fenwarden
