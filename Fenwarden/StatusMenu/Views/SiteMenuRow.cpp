/*
 * Paints a site's row by hand: icon, name, right-hand text with optional warning sign and flag,
 * and chevron. `paintEvent` works inwards from both edges: the chevron fixes the right limit,
 * `siteRowNameWidth` divides the room between name and right part, and `fitText` shortens each to
 * its share. Colours are chosen at each paint, so highlight and palette changes need no stored
 * state. The widths used for measuring and for painting come from the same helpers and must stay
 * in step.
 */
#include "Fenwarden/StatusMenu/Views/SiteMenuRow.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Fenwarden/ExternalIP/SiteFacts.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Fenwarden/StatusMenu/Views/FlagImage.h"

namespace fenwarden {

namespace {

using Metrics = MenuRowMetrics;

constexpr double iconSide = 16;
constexpr double flagWidth = 16;
constexpr double flagHeight = 12;
// The flag and the space after it.
constexpr double flagRoom = 22;
constexpr double chevronGap = 6;
constexpr int warningSize = 12;
constexpr int globeSize = 13;
constexpr double initialWidth = 280;

// The font is captured by value, so the function can be used after the caller's font is gone.
StatusMenu::TextWidth widthIn(const QFont& font) {
    return [font](std::string_view text) { return textWidth(text, font); };
}

}  // namespace

SiteMenuRow::SiteMenuRow(std::optional<QPixmap> icon, std::string name, bool cutInMiddle, SiteRowRight right)
    : icon(std::move(icon)), siteName(std::move(name)), cutInMiddle(cutInMiddle), rightPart(std::move(right)) {
    setFont(menuFont());
    setRowWidth(initialWidth);
}

// Measured once for the whole process; the colour is arbitrary, since only the width is used.
double SiteMenuRow::warningSignWidth() {
    static const double width =
        Symbols::image("exclamationmark.triangle", warningSize, {Qt::black}).deviceIndependentSize().width();
    return width;
}

double SiteMenuRow::warningWidth() const {
    return rightPart.warn ? std::ceil(warningSignWidth()) + warningGap : 0;
}

// The test for a flag must match the one in `paintRight`, or the room reserved and the room
// painted would differ.
double SiteMenuRow::rightWidth() const {
    double width = textWidth(rightPart.text, font());
    if (rightPart.kind == SiteRowRight::Kind::country && !rightPart.code.empty()) width += flagRoom;
    return width + warningWidth();
}

// The fixed parts come to 73, of which painting uses 57 (28 before the name, 6 + 9 + 14 from the
// right part to the edge) and 16 separate name and right part. A name counts for at most 160: with
// a right part of 50, a name of 100 asks for 223, one of 300 for 283.
double SiteMenuRow::preferredWidth() const {
    const double name = textWidth(siteName, font());
    const double width = Metrics::siteRowTrailing + Metrics::rowSignedTextLeading + 8 + chevronSize().width() - 2 +
                         std::min(name, 160.0) + 16 + rightWidth();
    return std::min(std::ceil(width), Metrics::widest);
}

// The height is fixed, so nothing is placed here; `paintEvent` works out the positions from the
// new width.
void SiteMenuRow::setRowWidth(double width) {
    resize(int(width), int(Metrics::siteRowHeight));
    update();
}

void SiteMenuRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    paintSelection(painter);
    painter.setFont(font());
    const TextLine line = centredLine(font());
    const double baseline = line.baseline;
    paintIcon(painter);
    // Painted before the texts because its x limits them. At a width of 280 it is 257, which puts
    // the right edge at 251 and leaves a room of 223.
    const double chevronX = paintChevron(painter, Metrics::siteRowTrailing, baseline - 11);
    const double rightEdge = chevronX - chevronGap;
    const double room = rightEdge - Metrics::rowSignedTextLeading;
    const SiteRowWidths widths = siteRowNameWidth(textWidth(siteName, font()), rightWidth(), room);
    painter.setPen(textColour());
    painter.drawText(QPointF(Metrics::rowSignedTextLeading, baseline),
                     qText(StatusMenu::fitText(siteName, widthIn(font()), cutInMiddle, widths.name)));
    paintRight(painter, rightEdge, baseline, line.middle, widths.right);
}

void SiteMenuRow::paintIcon(QPainter& painter) const {
    const QRectF box(Metrics::rowSignLeading, (height() - iconSide) * 0.5, iconSide, iconSide);
    if (icon && !icon->isNull()) {
        painter.drawPixmap(box, *icon, QRectF(icon->rect()));
        return;
    }
    const QPixmap globe =
        Symbols::image("globe", globeSize, {highlighted() ? textColour() : secondaryColour(palette())});
    // Also keeps the divisions below from meeting a null pixmap's zero size.
    if (globe.isNull()) return;
    const QSizeF size = globe.deviceIndependentSize();
    // Only shrinks: a globe 20 wide is drawn at 0.8, one of 13 at its own size.
    const double scale = std::min({1.0, iconSide / size.width(), iconSide / size.height()});
    const QSizeF drawn = size * scale;
    painter.drawPixmap(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), globe,
                       QRectF(globe.rect()));
}

void SiteMenuRow::paintRight(QPainter& painter, double rightEdge, double baseline, double middle, double room) const {
    const double warning = warningWidth();
    const bool flag = rightPart.kind == SiteRowRight::Kind::country && !rightPart.code.empty();
    const double flagSpace = flag ? flagRoom : 0;
    // Sign and flag keep their full room; only the text is shortened.
    const std::string text =
        StatusMenu::fitText(rightPart.text, widthIn(font()), false, std::max(0.0, room - flagSpace - warning));
    // Measured from the shortened text, so that it ends at the right edge. With an edge of 251, a
    // text of 40 and a flag but no sign, the flag starts at 189 and the text at 211.
    double x = rightEdge - textWidth(text, font()) - warning - flagSpace;
    const QColor colour = textColour();
    if (rightPart.warn) {
        QColor opaque = colour;
        opaque.setAlphaF(1);
        const QPixmap sign = Symbols::image("exclamationmark.triangle", warningSize, {opaque});
        if (!sign.isNull()) {
            painter.save();
            painter.setOpacity(colour.alphaF());
            painter.drawPixmap(QPointF(x, std::round(middle - sign.deviceIndependentSize().height() / 2)), sign);
            painter.restore();
        }
        // Advances even when the symbol could not be made, as its room is already counted in x.
        x += warning;
    }
    if (flag) {
        // A code without a flag of its own gives the globe in its place.
        const QPixmap image = flagImage(rightPart.code, palette());
        painter.drawPixmap(QRectF(x, std::round(middle - flagHeight / 2), flagWidth, flagHeight), image,
                           QRectF(image.rect()));
        x += flagRoom;
    }
    // A state is painted in the secondary colour, which becomes the highlighted text colour on a
    // selected row.
    painter.setPen(rightPart.kind == SiteRowRight::Kind::state ? secondaryTextColour() : colour);
    painter.drawText(QPointF(x, baseline), qText(text));
}

}  // namespace fenwarden
