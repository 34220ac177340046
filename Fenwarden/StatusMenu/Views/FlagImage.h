#pragma once

#include <string_view>

#include <QPalette>
#include <QPixmap>
#include <QString>

namespace fenwarden {

// The flag of a two-letter country code as a 16 × 12 point image at the
// application's pixel ratio: the font's colour emoji, cut to the pixels it
// covers and fitted into the box, so that flags of every shape take the same
// room. Any other code, a pair the font has no flag for, or a missing font
// gives a globe in `palette`'s placeholder-text colour. Flags are made once
// per upper-cased code and family and kept for the life of the process.
// Main thread only.
QPixmap flagImage(std::string_view country, const QPalette& palette = QPalette(),
                  const QString& family = QStringLiteral("Noto Color Emoji"));

}  // namespace fenwarden
