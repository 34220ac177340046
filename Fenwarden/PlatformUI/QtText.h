#pragma once

#include <string>

#include <QString>

namespace fenwarden {

// Our texts are UTF-8 `std::string`s; Qt's widgets take `QString`s.
inline QString qText(const std::string& text) { return QString::fromStdString(text); }

}  // namespace fenwarden
