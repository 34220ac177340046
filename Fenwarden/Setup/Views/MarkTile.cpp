/*
 * Draws a symbol in white on a rounded, gradient-filled square; painting reads the stored symbol
 * name and size each time, so a new symbol needs just a repaint.
 */
#include "Fenwarden/Setup/Views/MarkTile.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include "Fenwarden/PlatformUI/Symbols.h"

namespace fenwarden {

MarkTile::MarkTile(std::string symbol, int size, QWidget* parent)
    : QWidget(parent), name(std::move(symbol)), size(size) {
    setFixedSize(size, size);
    setAccessibleName({});
    setFocusPolicy(Qt::NoFocus);
}

void MarkTile::setSymbol(std::string symbol) {
    if (symbol == name) return;
    name = std::move(symbol);
    update();
}

void MarkTile::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = palette().color(QPalette::Highlight);
    QLinearGradient gradient(0, 0, 0, size);
    gradient.setColorAt(0, accent.lighter(118));
    gradient.setColorAt(1, accent.darker(112));
    QPainterPath tile;
    // Corner and symbol scale from a 38-pixel tile: at 38 the radius is 9, the symbol 20 and its
    // offset (38 - 20) / 2 = 9 on both axes.
    const qreal radius = size * 9.0 / 38.0;
    tile.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    painter.fillPath(tile, gradient);
    const int symbolSize = qRound(size * 20.0 / 38.0);
    const QPixmap symbol = Symbols::image(name, symbolSize, {Qt::white});
    painter.drawPixmap(QPoint((size - symbolSize) / 2, (size - symbolSize) / 2), symbol);
}

}  // namespace fenwarden
