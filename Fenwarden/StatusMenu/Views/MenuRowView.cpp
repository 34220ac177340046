/*
 * Gives the status menu's rows what they share: fonts and colours taken from the menu, the
 * painting of selection and chevron, and the exchange of sizes with the menu. A width reaches a
 * row through `fitWidth` or through a resize by the menu; both lead to the subclass's
 * `setRowWidth`, which sets the row's size, and `sizeHint` reports back from there. The highlight
 * is not stored but read from the parent menu whenever it is asked for, so it depends on `setItem`
 * having been called.
 */
#include "Fenwarden/StatusMenu/Views/MenuRowView.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QWidgetAction>

#include "Fenwarden/PlatformUI/Symbols.h"

namespace fenwarden {

namespace {

// The selection's side insets and corners.
constexpr double selectionInset = 5;
constexpr double selectionRadius = 4;

// A section's title.
class SectionHeaderRow final : public MenuRowView {
public:
    // The font is set first, because the text's width and the row's height are both measured with
    // `font()`.
    explicit SectionHeaderRow(const std::string& title) : text(QString::fromStdString(title)) {
        QFont font = smallMenuFont();
        font.setWeight(QFont::DemiBold);
        setFont(font);
        setRowWidth(MenuRowMetrics::rowTextLeading + preferredTextWidth() + MenuRowMetrics::rowTrailing);
    }

    double preferredWidth() const override {
        return std::min(MenuRowMetrics::widest,
                        MenuRowMetrics::rowTextLeading + preferredTextWidth() + MenuRowMetrics::rowTrailing);
    }

    // The height is one line plus 3 above and 3 below, so a line of 15 makes a row of 21. The
    // width plays no part in it, as a long title is cut, not wrapped.
    void setRowWidth(double width) override {
        const double line = std::ceil(QFontMetricsF(font()).height());
        resize(int(width), int(line + 2 * MenuRowMetrics::noteRowPadding));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(secondaryColour(palette()));
        const QRectF room(MenuRowMetrics::rowTextLeading, 0,
                          std::max(0.0, width() - MenuRowMetrics::rowTextLeading - MenuRowMetrics::rowTrailing),
                          height());
        painter.drawText(room, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetricsF(font()).elidedText(text, Qt::ElideRight, room.width()));
    }

private:
    double preferredTextWidth() const { return textWidth(text.toStdString(), font()); }

    QString text;
};

}  // namespace

QFont menuFont() { return QApplication::font("QMenu"); }

QFont semiboldMenuFont() {
    QFont font = menuFont();
    font.setWeight(QFont::DemiBold);
    return font;
}

// A font sized in pixels reports a point size of -1, so the ratio then goes to its pixel size: 13
// becomes 11, 10 becomes 8. At least one pixel is kept, as Qt does not accept a size of zero.
QFont smallMenuFont() {
    QFont font = menuFont();
    if (font.pointSizeF() > 0) {
        font.setPointSizeF(font.pointSizeF() * 11 / 13);
    } else {
        font.setPixelSize(std::max(1, int(std::lround(font.pixelSize() * 11.0 / 13))));
    }
    return font;
}

double textWidth(std::string_view text, const QFont& font) {
    return std::ceil(
        QFontMetricsF(font).horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size()))));
}

// The active group is named so that the colour does not change with an inactive window or a
// disabled row.
QColor secondaryColour(const QPalette& palette) { return palette.color(QPalette::Active, QPalette::PlaceholderText); }

MenuRowView::MenuRowView(QWidget* parent) : QWidget(parent) {
    // The menu follows the pointer over the row and opens its submenu.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MenuRowView::fitWidth(double width) {
    fittedWidth = width;
    setRowWidth(width);
}

QSize MenuRowView::sizeHint() const {
    // Not the width the menu gave: asking for that would widen it each time
    // it measures its items.
    return {fittedWidth > 0 ? int(fittedWidth) : width(), height()};
}

// False until the row sits directly in a `QMenu` and has been given its item.
bool MenuRowView::highlighted() const {
    const auto* menu = qobject_cast<const QMenu*>(parentWidget());
    return menu && shownBy && menu->activeAction() == shownBy;
}

// Rows may be laid out before `setItem`, as in `NoteMenuRow`'s constructors; there is no menu to
// tell then.
void MenuRowView::tellMenuOfNewSize() {
    if (!shownBy) return;
    // A changed item makes the menu measure its items again.
    const bool enabled = shownBy->isEnabled();
    shownBy->setEnabled(!enabled);
    shownBy->setEnabled(enabled);
}

void MenuRowView::paintSelection(QPainter& painter) const {
    if (!highlighted()) return;
    QPainterPath path;
    path.addRoundedRect(QRectF(selectionInset, 0, std::max(0.0, width() - 2 * selectionInset), height()),
                        selectionRadius, selectionRadius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, palette().color(QPalette::Active, QPalette::Highlight));
    painter.restore();
}

// Only the top is rounded; the rest follows from it. A height of 22, ascent 12, descent 4 and
// capitals of 9 give top 3, baseline 15 and middle 10.5.
MenuRowView::TextLine MenuRowView::centredLine(const QFont& font) const {
    const QFontMetricsF metrics(font);
    const double top = std::round((height() - (metrics.ascent() + metrics.descent())) * 0.5);
    const double baseline = top + metrics.ascent();
    return {top, baseline, baseline - metrics.capHeight() * 0.5};
}

QColor MenuRowView::textColour() const {
    return palette().color(QPalette::Active, highlighted() ? QPalette::HighlightedText : QPalette::WindowText);
}

QColor MenuRowView::secondaryTextColour() const {
    return highlighted() ? palette().color(QPalette::Active, QPalette::HighlightedText) : secondaryColour(palette());
}

// The corner is moved to a whole device pixel: a width of 300 with `trailing` 14 gives x 277,
// which at a ratio of 1.5 becomes 416 / 1.5, about 277.33. That x is returned even when there is
// no picture to draw, so the caller's layout does not depend on the symbol.
double MenuRowView::paintChevron(QPainter& painter, double trailing, double top) const {
    const QSizeF box = chevronSize();
    const double ratio = devicePixelRatioF() > 0 ? devicePixelRatioF() : 2;
    const auto snapped = [ratio](double value) { return std::round(value * ratio) / ratio; };
    const double x = snapped(width() - trailing - box.width());
    const double y = snapped(top);
    QColor colour = textColour();
    const double alpha = colour.alphaF();
    // The symbol is made in the opaque colour, and the alpha is applied once, as the painter's
    // opacity.
    colour.setAlphaF(1);
    const QPixmap chevron = Symbols::image("chevron.right", int(box.height()), {colour});
    if (!chevron.isNull()) {
        const QSizeF drawn = chevron.deviceIndependentSize();
        painter.save();
        painter.setOpacity(alpha);
        painter.drawPixmap(QPointF(x + (box.width() - drawn.width()) * 0.5, y + (box.height() - drawn.height()) * 0.5),
                           chevron);
        painter.restore();
    }
    return x;
}

// Enabling the row again brings a second `EnabledChange`, which finds the row enabled and ends
// there.
void MenuRowView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyMenuAppearance();
    // A disabled item only keeps the row from being chosen; the row keeps
    // its colours.
    if (event->type() == QEvent::EnabledChange && !isEnabled()) setEnabled(true);
}

// `setRowWidth` resizes the row and can lead back here, so `layingOut` stops the second pass. A
// change of height alone needs no new layout.
void MenuRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The menu gives its rows the width of its widest item.
    if (layingOut || event->size().width() == event->oldSize().width()) return;
    layingOut = true;
    setRowWidth(width());
    layingOut = false;
}

// The action takes ownership of the row through `setDefaultWidget`, so only the action needs a
// parent.
QAction* sectionHeaderItem(const std::string& title, QObject* parent) {
    auto* item = new QWidgetAction(parent);
    auto* row = new SectionHeaderRow(title);
    row->setItem(item);
    item->setDefaultWidget(row);
    item->setText(QString::fromStdString(title));
    item->setEnabled(false);
    return item;
}

}  // namespace fenwarden
