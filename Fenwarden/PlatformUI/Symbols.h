#pragma once

#include <optional>
#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace fenwarden {

// The application's symbols: drawings of our own, named as the pages and
// rows ask for them ("info.circle", "globe" …), with one or two layers that
// each take a colour, as template images do; the primary layer lies over the
// secondary. Main thread only.
class Symbols {
public:
    struct Colours {
        QColor primary;
        // The second layer's; the primary colour when none.
        std::optional<QColor> secondary{};
    };

    // The symbol `size` points square, drawn at the screen's pixel ratio; a
    // null pixmap when there is no such symbol.
    static QPixmap image(std::string_view name, int size, const Colours& colours);
    // `image` at the application's pixel ratio, in the palette's text colour,
    // dimmed where disabled.
    static QIcon icon(std::string_view name, int size);
};

}  // namespace fenwarden
