#pragma once

// The application's own icon and the sibling edition's, drawn from the
// pictures built into the program. Main thread only.

#include <QPixmap>

namespace fenwarden {

// The application's icon, `size` points square at the screen's pixel ratio.
QPixmap appIconImage(int size);
// The sibling edition's icon; the application's own when its picture is missing.
QPixmap tamselIconImage(int size);

}  // namespace fenwarden
