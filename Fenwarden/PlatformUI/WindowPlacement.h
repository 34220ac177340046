#pragma once

#include <string>
#include <vector>

#include <QWidget>

#include "Fenwarden/Core/WindowPlace.h"

namespace fenwarden {

// The screens' frames, in the order the toolkit lists them.
std::vector<ScreenRect> screenFrames();

// Places a window where it was last left, or centres it on its screen, and
// from then on remembers its moves under `name`. Where the window system
// places windows itself (Wayland), the move and the reported places are the
// toolkit's, and nothing is harmed.
void restoreWindowPlace(QWidget& window, const std::string& name,
                        WindowPlaces& places = WindowPlaces::shared(),
                        const std::vector<ScreenRect>& screens = screenFrames());

}  // namespace fenwarden
