/*
 * Draws one recent block as a name, a smaller tail and a chevron on a shared baseline. The texts
 * arrive ready-made; preferredWidth() says what they need, setRowWidth() fixes the actual width,
 * and painting shortens whatever no longer fits.
 */
#include "Fenwarden/StatusMenu/Views/BlockMenuRow.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

namespace fenwarden {

namespace {

using Metrics = MenuRowMetrics;

constexpr double chevronGap = 6;
constexpr double initialWidth = 280;

}  // namespace

BlockMenuRow::BlockMenuRow(StatusMenu::BlockTitle title) : runs(std::move(title)) {
    setFont(menuFont());
    setRowWidth(initialWidth);
}

// Has to add up the same gaps and fonts as paintEvent(), or texts would be cut at the width asked
// for here.
double BlockMenuRow::preferredWidth() const {
    const double width = Metrics::rowTextLeading + textWidth(runs.name, font()) +
                         textWidth(runs.tail, smallMenuFont()) + chevronGap + chevronSize().width() +
                         Metrics::siteRowTrailing;
    return std::min(std::ceil(width), Metrics::widest);
}

void BlockMenuRow::setRowWidth(double width) {
    resize(int(width), int(Metrics::siteRowHeight));
    update();
}

void BlockMenuRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintSelection(painter);
    const QFontMetricsF metrics(font());
    const double baseline = centredLine(font()).baseline;
    // The chevron comes first because its left edge bounds the room for both texts.
    const double chevronX = paintChevron(painter, Metrics::siteRowTrailing, baseline - 11);
    const QString name = QString::fromStdString(runs.name);
    const double nameWidth = metrics.horizontalAdvance(name);
    const double room = std::max(0.0, chevronX - chevronGap - Metrics::rowTextLeading);
    painter.setFont(font());
    painter.setPen(textColour());
    painter.drawText(QPointF(Metrics::rowTextLeading, baseline), metrics.elidedText(name, Qt::ElideMiddle, room));
    const QFont small = smallMenuFont();
    painter.setFont(small);
    painter.setPen(secondaryTextColour());
    // Measured from the uncut name: a room of 300 and a name of 180 leave 120, and a name that
    // overflows leaves 0.
    const double tailRoom = std::max(0.0, room - nameWidth);
    painter.drawText(QPointF(Metrics::rowTextLeading + nameWidth, baseline),
                     QFontMetricsF(small).elidedText(QString::fromStdString(runs.tail), Qt::ElideRight, tailRoom));
}

}  // namespace fenwarden
