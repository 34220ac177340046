#pragma once

#include <QPalette>

#include "Fenwarden/Core/AppAppearance.h"

namespace fenwarden {

// Gives the whole application the look of a choice: light and dark are the
// Fusion style with the application's palettes; following the system puts
// back the platform's own style and palette (the toolkit has no colour-scheme
// setting to follow). Main thread, with the application object made.
void applyAppearance(AppAppearance appearance);

// The palette the platform gave the application before it chose its own:
// the desktop's colours.
const QPalette& platformPalette();

// `applyAppearance` of the stored choice: at launch, after the General page
// changes it and after a settings import.
void applyStoredAppearance();

}  // namespace fenwarden
