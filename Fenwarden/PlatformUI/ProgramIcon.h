#pragma once

#include <QIcon>

#include "Fenwarden/Core/ProgramIconSource.h"

namespace fenwarden {

// The image of an icon source; never null, the generic file icon of the
// style being the last resort when the icon theme lacks a name.
QIcon programIcon(const ProgramIconSource& source);

}  // namespace fenwarden
