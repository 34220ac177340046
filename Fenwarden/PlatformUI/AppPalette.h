#pragma once

#include <QPalette>

namespace fenwarden {

enum class PaletteTone { light, dark };

// The application's light and dark palettes, for the Fusion style: the one
// place their colours are chosen.
QPalette appPalette(PaletteTone tone);

}  // namespace fenwarden
