/*
 * Gives the statistics page its colours and paints its two plain shapes, the swatch of a route and
 * the card. Colours are worked out from the widget's palette at each paint, so a change between
 * light and dark needs nothing stored to be updated.
 */
#include "Fenwarden/StatisticsPage/Views/StatisticsLook.h"

#include <QPainter>
#include <QPainterPath>

namespace fenwarden {

namespace {

constexpr double cardRadius = 10;
constexpr double swatchSize = 8;
constexpr double swatchRadius = 2;

// Judges by the window colour alone: white has a lightness of 1 and counts as light, a grey of 43
// out of 255 has about 0.17 and counts as dark.
bool darkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightnessF() < 0.5; }

// Made once each; the dark shades are lighter so that they stand out on a
// dark window as the light ones do on a light one.
const QColor& purple(bool dark) {
    static const QColor light(0x8e, 0x44, 0xad);
    static const QColor onDark(0xbf, 0x7a, 0xf0);
    return dark ? onDark : light;
}

const QColor& green(bool dark) {
    static const QColor light(0x2e, 0x9e, 0x4f);
    static const QColor onDark(0x4c, 0xcf, 0x6e);
    return dark ? onDark : light;
}

}  // namespace

QColor routeColour(TrafficRoute route, const QPalette& palette) {
    const bool dark = darkPalette(palette);
    // Whatever is not the secure route gets green.
    return route == TrafficRoute::secure ? purple(dark) : green(dark);
}

QColor textColourAt(const QPalette& palette, double opacity) {
    QColor colour = palette.color(QPalette::WindowText);
    // Replaces the alpha of the palette's colour rather than multiplying it, so 0.1 means a tenth
    // whatever the palette had.
    colour.setAlphaF(float(opacity));
    return colour;
}

Swatch::Swatch(TrafficRoute route, QWidget* parent) : QWidget(parent), route(route) {
    setFixedSize(int(swatchSize), int(swatchSize));
    // Clicks and hovering go to the widget beneath, as if the swatch were part of it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Swatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(routeColour(route, palette()));
    painter.drawRoundedRect(QRectF(0, 0, swatchSize, swatchSize), swatchRadius, swatchRadius);
}

Card::Card(QWidget* parent) : QWidget(parent) {}

void Card::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plate = QRectF(rect());
    painter.setPen(Qt::NoPen);
    painter.setBrush(textColourAt(palette(), 0.035));
    painter.drawRoundedRect(plate, cardRadius, cardRadius);
    // A 0.5 wide line whose outer edge is the plate's edge.
    const double border = 0.5;
    // Without this the second rectangle would be filled as well, and the translucent fill would
    // darken where the two overlap.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(textColourAt(palette(), 0.08), border));
    // The pen is centred on its path, so moving in by 0.25 puts the line between 0 and 0.5 from
    // the edge. The radius shrinks by the same 0.25, to 9.75, which keeps the corners concentric.
    const QRectF inside = plate.adjusted(border / 2, border / 2, -border / 2, -border / 2);
    painter.drawRoundedRect(inside, cardRadius - border / 2, cardRadius - border / 2);
}

}  // namespace fenwarden
