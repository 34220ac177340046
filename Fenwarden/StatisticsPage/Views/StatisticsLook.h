#pragma once

// The look the statistics page shares: the two route colours, the card
// behind totals, the chart and the lists, and the small square that stands
// for a route. Byte counts use the application's font: DejaVu Sans draws its
// digits all of one width, so columns of numbers line up without asking the
// font for tabular figures (Qt 6.4 cannot).

#include <optional>

#include <QColor>
#include <QPalette>
#include <QWidget>

#include "Fenwarden/Core/TrafficChoices.h"

class QPainter;

namespace fenwarden {

// Purple for the secure connection, green for direct traffic, each in a
// shade that reads on the palette's background.
QColor routeColour(TrafficRoute route, const QPalette& palette);

// The palette's text colour at an opacity: the faint fills and lines of the
// page.
QColor textColourAt(const QPalette& palette, double opacity);

// An 8 × 8 square with rounded corners in a colour, standing on the text's
// middle.
class Swatch final : public QWidget {
public:
    explicit Swatch(TrafficRoute route, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TrafficRoute route;
};

// Content on a card: a rounded plate in the text colour at 0.035 with a
// hairline border at 0.08 inside it.
class Card final : public QWidget {
public:
    explicit Card(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace fenwarden
