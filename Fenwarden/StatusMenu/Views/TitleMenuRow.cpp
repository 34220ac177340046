/*
 * Lays out the title row by hand from two or three labels and draws the shield beside them.
 * lookSign chooses the symbol for a look and lookColour its colour; the constructor creates the
 * labels and gives the row a first layout. After that setRowWidth turns a width into label
 * positions and a row height, while preferredWidth says how wide the row would like to be. Both
 * start from textStart, so the measured and the laid out text column agree. A new detail text
 * passes through update, which repeats the layout at the current width.
 */
#include "Fenwarden/StatusMenu/Views/TitleMenuRow.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>
#include <QPainter>

#include "Fenwarden/PlatformUI/Symbols.h"

namespace fenwarden {

namespace {

using Look = StatusMenu::Look;
using Metrics = MenuRowMetrics;

// The box is larger than the symbol, which the sign's label centres in it, so symbols of slightly
// different shapes share one text column.
constexpr double signBox = 28;
constexpr double signGap = 8;
constexpr int signSize = 22;
// The pause glyph's size within the paused shield.
constexpr double pauseShare = 9.7 / 21;
// Only gives the row a usable geometry until the menu sets the common width of its rows.
constexpr double initialWidth = 280;
// The height of the rectangle used to measure wrapped text, large enough that only the width
// limits the text.
constexpr double tallest = 1000;

QPixmap pausedShield(const QColor& colour) {
    const QPixmap shield = Symbols::image("shield.fill", signSize, {colour});
    // The glyph size is rounded to a whole number: 22 * 9.7 / 21 is about 10.16, which gives 10.
    const QPixmap pause = Symbols::image("pause.fill", int(std::lround(signSize * pauseShare)), {Qt::white});
    // If either symbol is missing the result is null, so the row shows no sign rather than a
    // shield without its mark.
    if (shield.isNull() || pause.isNull()) return {};
    QPixmap sign = shield;
    QPainter painter(&sign);
    const QSizeF size = shield.deviceIndependentSize();
    const QSizeF glyph = pause.deviceIndependentSize();
    // One pixel above the centre, where the shield is widest.
    painter.drawPixmap(QPointF((size.width() - glyph.width()) * 0.5, (size.height() - glyph.height()) * 0.5 - 1),
                       pause);
    return sign;
}

}  // namespace

QColor lookColour(Look look, const QPalette& palette) {
    switch (look) {
        case Look::on: return QColor(52, 168, 83);
        case Look::attention:
        case Look::paused: return QColor(242, 140, 40);
        case Look::off: return secondaryColour(palette);
        case Look::failure: return QColor(215, 38, 43);
        case Look::starting: return palette.color(QPalette::Disabled, QPalette::WindowText);
    }
    return secondaryColour(palette);
}

QPixmap lookSign(Look look, const QPalette& palette) {
    const QColor colour = lookColour(look, palette);
    // Two layers: the mark inside in white, the shield in the look's colour.
    const Symbols::Colours marked{Qt::white, colour};
    switch (look) {
        case Look::on: return Symbols::image("checkmark.shield.fill", signSize, marked);
        case Look::attention: return Symbols::image("exclamationmark.shield.fill", signSize, marked);
        case Look::paused: return pausedShield(colour);
        case Look::off: return Symbols::image("shield.slash.fill", signSize, marked);
        case Look::failure: return Symbols::image("xmark.shield.fill", signSize, marked);
        case Look::starting: return Symbols::image("shield", signSize, {colour});
    }
    return {};
}

TitleMenuRow::TitleMenuRow(const std::string& titleText, const std::optional<std::string>& detailText,
                           std::optional<Look> look)
    : title(new QLabel(QString::fromStdString(titleText), this)),
      detail(new QLabel(this)),
      look(look) {
    title->setFont(semiboldMenuFont());
    // Plain text keeps Qt from reading characters such as "<" in the text as markup.
    title->setTextFormat(Qt::PlainText);
    if (look) {
        const QPixmap image = lookSign(*look, palette());
        // Without an image no label is made, and textStart then moves the text to the left instead
        // of leaving a gap.
        if (!image.isNull()) {
            sign = new QLabel(this);
            sign->setAlignment(Qt::AlignCenter);
            sign->setPixmap(image);
        }
    }
    detail->setFont(smallMenuFont());
    detail->setForegroundRole(QPalette::PlaceholderText);
    detail->setWordWrap(true);
    detail->setTextFormat(Qt::PlainText);
    detail->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (detailText) {
        detail->setText(QString::fromStdString(*detailText));
    } else {
        detail->hide();
    }
    setRowWidth(initialWidth);
}

double TitleMenuRow::textStart() const {
    return sign ? Metrics::rowSignLeading + signBox + signGap : Metrics::rowTextLeading;
}

void TitleMenuRow::setRowWidth(double width) {
    const double x = textStart();
    const double textWidth = std::max(0.0, width - x - Metrics::rowTrailing);
    const double titleHeight = std::ceil(QFontMetricsF(title->font()).height());
    double detailHeight = 0;
    if (!detail->text().isEmpty()) {
        detailHeight = std::ceil(QFontMetricsF(detail->font())
                                     .boundingRect(QRectF(0, 0, textWidth, tallest), Qt::TextWordWrap, detail->text())
                                     .height());
    }
    // With a sign, a 17 high title alone gets top = floor(5.5) + 4 = 9 and a row height of max(26,
    // 32) + 4 = 36, which puts the sign at 4. With a 30 high detail the text is 47 high, top stays
    // at its minimum of 4, the height is 55 and the sign sits at 13.
    const double textHeight = titleHeight + detailHeight;
    // A short text is centred against the sign.
    const double top = sign ? std::max(std::floor((signBox - textHeight) * 0.5) + 4, 4.0) : 4;
    title->setGeometry(QRectF(x, top, textWidth, titleHeight).toRect());
    if (detailHeight > 0) detail->setGeometry(QRectF(x, top + titleHeight, textWidth, detailHeight).toRect());
    const double height = std::max(textHeight + top, sign ? 32.0 : 0.0) + 4;
    if (sign) sign->setGeometry(QRectF(Metrics::rowSignLeading, std::floor((height - signBox) * 0.5), signBox, signBox).toRect());
    const QSize size{int(width), int(height)};
    // The labels are already placed by now; an unchanged row size needs no new measuring by the
    // menu.
    if (size == this->size()) return;
    resize(size);
    tellMenuOfNewSize();
}

double TitleMenuRow::preferredWidth() const {
    const double x = textStart();
    const double inset = Metrics::rowTrailing;
    double text = textWidth(title->text().toStdString(), title->font());
    if (!detail->text().isEmpty()) {
        // The detail is measured as wrapped in the widest row allowed. A short one asks for its
        // own width, and a long one never for more than this room, so it grows in height instead.
        const double room = Metrics::widest - x - inset;
        const double fitting = std::ceil(QFontMetricsF(detail->font())
                                             .boundingRect(QRectF(0, 0, room, tallest), Qt::TextWordWrap, detail->text())
                                             .width());
        text = std::max(text, std::min(fitting, room));
    }
    return std::ceil(inset + x + text);
}

void TitleMenuRow::update(const std::optional<std::string>& newDetail) {
    if (!newDetail || detail->text().isEmpty()) return;
    const QString text = QString::fromStdString(*newDetail);
    if (text == detail->text()) return;
    detail->setText(text);
    // The width is kept, so a longer detail wraps onto more lines and changes the height alone.
    setRowWidth(width());
}

void TitleMenuRow::applyMenuAppearance() {
    // The sign is a finished pixmap with colours taken from the palette, so it must be drawn again
    // when the appearance changes.
    if (sign && look) sign->setPixmap(lookSign(*look, palette()));
}

}  // namespace fenwarden
