/*
 * Lays out a wrapped title, an optional detail below it and an optional sign to their left, all
 * child labels that paint themselves. The constructors choose the sign's size and gap, create the
 * labels and then call `setRowWidth`, which needs the title to exist. `setRowWidth` measures the
 * wrapped texts, places the labels and derives the row's height, while `preferredWidth` measures
 * the same texts to find the width to ask for. A `signSide` of 0 stands for a row without a sign.
 */
#include "Fenwarden/StatusMenu/Views/NoteMenuRow.h"

#include <algorithm>
#include <cmath>

#include <QFontMetricsF>

#include "Fenwarden/PlatformUI/Symbols.h"

namespace fenwarden {

namespace {

using Metrics = MenuRowMetrics;

constexpr double largeSign = 28;
constexpr double smallSign = 16;
constexpr double largeSignGap = 8;
// Puts the text of a small-sign row in the column of the site rows' names.
constexpr double smallSignGap = Metrics::rowSignedTextLeading - Metrics::rowSignLeading - smallSign;
constexpr double initialWidth = 280;
// The height of the rectangle in which wrapped text is measured, not a limit on the row.
constexpr double tallest = 1000;

// The parent owns the label. Plain text is set explicitly so that markup in a message is shown as
// written instead of being interpreted.
QLabel* wrappingLabel(const std::string& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(QString::fromStdString(text), parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// A role rather than a fixed colour lets the label follow palette changes by itself; only the
// warning sign's pixmap has to be made again.
void setSecondary(QLabel& label) { label.setForegroundRole(QPalette::PlaceholderText); }

double fittingHeight(const QLabel& label, double width) {
    return std::ceil(QFontMetricsF(label.font())
                         .boundingRect(QRectF(0, 0, width, tallest), Qt::TextWordWrap, label.text())
                         .height());
}

// A single word wider than `limit` cannot be wrapped and makes the measured rectangle wider, hence
// the final minimum.
double fittingWidth(const QLabel& label, double limit) {
    const double fitting = std::ceil(QFontMetricsF(label.font())
                                         .boundingRect(QRectF(0, 0, limit, tallest), Qt::TextWordWrap, label.text())
                                         .width());
    return std::min(fitting, limit);
}

}  // namespace

NoteMenuRow::NoteMenuRow(const std::string& titleText, const std::optional<std::string>& detailText,
                         const std::optional<QIcon>& icon, bool small) {
    // An icon takes the large sign's room even in a small row, and its title is then semibold too.
    const bool smallSignStyle = small && !icon;
    signSide = smallSignStyle ? smallSign : largeSign;
    signGap = smallSignStyle ? smallSignGap : largeSignGap;
    sign = new QLabel(this);
    if (icon) {
        sign->setPixmap(icon->pixmap(QSize(int(largeSign), int(largeSign))));
        // The icon may come back smaller than asked for; scaling makes it fill the label.
        sign->setScaledContents(true);
    } else {
        sign->setAlignment(Qt::AlignCenter);
        makeWarningSign(small ? 13 : 18, SignTint::label);
    }
    title = wrappingLabel(titleText, smallSignStyle ? menuFont() : semiboldMenuFont(), this);
    if (detailText) {
        detail = wrappingLabel(*detailText, smallMenuFont(), this);
        setSecondary(*detail);
    }
    setRowWidth(initialWidth);
}

NoteMenuRow::NoteMenuRow(const std::string& note, const std::optional<std::string>& accessibilityValue,
                         bool warning) {
    if (warning) {
        signSide = smallSign;
        signGap = smallSignGap;
        sign = new QLabel(this);
        sign->setAlignment(Qt::AlignCenter);
        makeWarningSign(13, SignTint::secondary);
    }
    title = wrappingLabel(note, menuFont(), this);
    setSecondary(*title);
    setRowWidth(initialWidth);
    // The value is not drawn; it is only exposed to assistive tools as the title's description.
    if (accessibilityValue) title->setAccessibleDescription(QString::fromStdString(*accessibilityValue));
}

// A large sign puts the text at 6 + 28 + 8 = 42, a small one at 6 + 16 + 6 = 28, the same column
// as a note without a sign.
double NoteMenuRow::textStart() const {
    return signSide == 0 ? Metrics::rowTextLeading : Metrics::rowSignLeading + signSide + signGap;
}

void NoteMenuRow::setRowWidth(double width) {
    const double start = textStart();
    // For a width of 280 and no sign this leaves 280 - 14 - 28 = 238.
    const double textWidth = std::max(0.0, width - Metrics::rowTrailing - start);
    const double titleHeight = fittingHeight(*title, textWidth);
    title->setGeometry(QRectF(start, Metrics::noteRowPadding, textWidth, titleHeight).toRect());
    double bottom = Metrics::noteRowPadding + titleHeight;
    if (detail) {
        const double detailHeight = fittingHeight(*detail, textWidth);
        detail->setGeometry(QRectF(start, bottom, textWidth, detailHeight).toRect());
        bottom += detailHeight;
    }
    if (sign && signSide == smallSign) {
        // Centred on the first line.
        const double line = QFontMetricsF(title->font()).lineSpacing();
        // Rounded down, also below zero: a line of 17 puts the sign at 0 + 3 = 3, a line of 15 at
        // -1 + 3 = 2.
        const double y = std::floor((line - smallSign) / 2) + Metrics::noteRowPadding;
        sign->setGeometry(QRectF(Metrics::rowSignLeading, y, smallSign, smallSign).toRect());
    } else if (sign) {
        sign->setGeometry(QRectF(Metrics::rowSignLeading, 4, signSide, signSide).toRect());
        // A short text must not cut the sign off: the content reaches at least 4 + 28 = 32, which
        // makes the row 35 high.
        bottom = std::max(bottom, 4 + signSide);
    }
    const QSize size{int(width), int(bottom + Metrics::noteRowPadding)};
    // The menu is told only of a real change of size, so measuring again at the same width does
    // not set off another round.
    if (size == this->size()) return;
    resize(size);
    tellMenuOfNewSize();
}

// The limit is what `widest` leaves for text, 420 - 28 - 14 = 378 without a sign, so the sum stays
// within 420.
double NoteMenuRow::preferredWidth() const {
    const double leading = textStart();
    const double limit = Metrics::widest - leading - Metrics::rowTrailing;
    double text = fittingWidth(*title, limit);
    if (detail) text = std::max(text, fittingWidth(*detail, limit));
    return std::ceil(Metrics::rowTrailing + leading + std::max(0.0, text));
}

// Needs `sign` to exist. Size and tint are remembered so that `applyMenuAppearance` can repeat the
// call with a new palette.
void NoteMenuRow::makeWarningSign(int size, SignTint tint) {
    warningSign = {size, tint};
    const QColor colour = tint == SignTint::label ? palette().color(QPalette::Active, QPalette::WindowText)
                                                  : secondaryColour(palette());
    sign->setPixmap(Symbols::image("exclamationmark.triangle", size, {colour}));
}

void NoteMenuRow::applyMenuAppearance() {
    if (warningSign) makeWarningSign(warningSign->first, warningSign->second);
}

}  // namespace fenwarden
