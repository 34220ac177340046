/*
 * Builds the rows of the statistics lists and handles their clicks. A factory such as program or
 * address makes a row of one kind, puts the leading widgets into its horizontal layout and then
 * calls finish, which appends the name, the bar and the amount. The layout fills in the order of
 * the calls, so what stands before the name must be added before finish. Heights come from measure
 * both for a list that plans ahead and for the built row, so the two agree. Mouse and keyboard
 * both end in click.
 */
#include "Fenwarden/StatisticsPage/Views/StatisticsRows.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/AppNames.h"
#include "Fenwarden/Core/ByteCount.h"
#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/ListPages/Views/ElidedLabel.h"
#include "Fenwarden/PlatformUI/ProgramIcon.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsLook.h"
#include "Fenwarden/StatisticsPage/Views/TrafficBar.h"
#include "Fenwarden/StatusMenu/Views/FlagImage.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int chevronSize = 10;
constexpr int iconSize = 18;
constexpr int subIconSize = 14;
constexpr int spacing = 8;
// Compared with an item's id both for the visible label and for the accessible name, so the two
// must keep using the same constant.
constexpr std::string_view others = "*";

int lineHeight(TextStyle style) { return QFontMetrics(textFont(style)).height(); }

// Padding above and below, and the tallest content, of each kind.
struct Measure {
    int padding;
    int content;
};

Measure measure(StatisticsRow::Kind kind) {
    using Kind = StatisticsRow::Kind;
    switch (kind) {
    case Kind::program: return {4, std::max(iconSize, lineHeight(TextStyle::body))};
    case Kind::programWithLocation:
        return {4, std::max(iconSize, lineHeight(TextStyle::body) + lineHeight(TextStyle::subheadline))};
    case Kind::address:
    case Kind::country: return {6, std::max(iconSize, lineHeight(TextStyle::body))};
    case Kind::sub: return {3, std::max(subIconSize, lineHeight(TextStyle::callout))};
    }
    // The switch names all the kinds, so only a value outside the enumeration gets here. A new
    // kind needs its own case, or its rows take this height whatever they hold.
    return {4, iconSize};
}

// Takes the counts of both routes, not the filtered amount, so the text does not depend on the
// route the list is filtered to.
std::string tooltip(const stats::Reached::Item& bytes) {
    return localizedFormat("Through the secure connection: %@", formatByteCount(bytes.secure)) + "\n" +
           localizedFormat("Directly: %@", formatByteCount(bytes.direct));
}

// Made without a parent: the layout it is added to hands it to the widget that owns the layout.
ElidedLabel* nameLabel(const std::string& text, Qt::TextElideMode mode, TextStyle style, Tint tint) {
    auto* label = new ElidedLabel(text, mode);
    label->setFont(textFont(style));
    setTint(*label, tint);
    return label;
}

// A symbol or image centred in a square frame.
QLabel* framed(const QPixmap& image, int frame) {
    auto* label = new QLabel;
    label->setFixedSize(frame, frame);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(image);
    label->setAccessibleName({});
    return label;
}

// The frame has the size of the program icons, so the names of address rows start where those of
// program rows do.
QWidget* globe() {
    auto* symbol = new SymbolView("globe", 14, Tint::secondary);
    auto* frame = new QWidget;
    frame->setFixedSize(iconSize, iconSize);
    auto* centre = new QHBoxLayout(frame);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addWidget(symbol, 0, Qt::AlignCenter);
    return frame;
}

// A sub-row knows its program only by key, so the item that yields the icon is put together here
// from what AppNames has for that key.
QPixmap programImage(const std::string& key, int size) {
    const ProgramItem item{AppNames::found(key).name, key, AppNames::path(key)};
    return programIcon(item.icon()).pixmap(size, size);
}

}  // namespace

Chevron::Chevron(std::optional<bool> opened, QWidget* parent) : QWidget(parent), state(opened) {
    setFixedSize(chevronSize, chevronSize);
    // Mouse events pass through to the row, so a click on the chevron counts as a click on the
    // row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Chevron::paintEvent(QPaintEvent*) {
    if (!state) return;
    const QPixmap image = Symbols::image("chevron.right", chevronSize, {tintColour(palette(), Tint::secondary)});
    if (image.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The origin moves to the centre and the image is drawn around it, so the quarter turn,
    // clockwise in Qt, points the chevron down without moving it out of its square.
    painter.translate(width() / 2.0, height() / 2.0);
    if (*state) painter.rotate(90);
    painter.drawPixmap(QRectF(-chevronSize / 2.0, -chevronSize / 2.0, chevronSize, chevronSize), image,
                       QRectF(image.rect()));
}

int StatisticsRow::height(Kind kind, bool divided) {
    const Measure shape = measure(kind);
    return shape.content + 2 * shape.padding + (divided ? 1 : 0);
}

// A row has no fixed height or columns until finish has run, so rows are made only through the
// factories.
StatisticsRow::StatisticsRow(Kind kind, const stats::Reached::Item& bytes)
    : rowKind(kind), bytes(bytes), line(new QHBoxLayout(this)) {
    line->setSpacing(spacing);
    setToolTip(qText(tooltip(bytes)));
}

// Completes a row; call it once, after the leading widgets. The name and the amount have fixed
// widths and the bar alone stretches, so it takes up the width that is left. The bar's length is
// `amount` against `of`: 25 of 100 fills a quarter.
void StatisticsRow::finish(QWidget* name, int64_t amount, int64_t of, std::optional<TrafficRoute> route,
                           int barHeight) {
    name->setFixedWidth(nameWidth);
    line->addWidget(name);
    line->addWidget(new TrafficBar({bytes.secure, bytes.direct, amount, of, route}, barHeight), 1, Qt::AlignVCenter);
    auto* shown = new QLabel(qText(formatByteCount(amount)));
    shown->setFont(textFont(rowKind == Kind::sub ? TextStyle::callout : TextStyle::body));
    setTint(*shown, Tint::secondary);
    shown->setFixedWidth(amountWidth);
    shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(shown);
    place();
}

// The divider's pixel goes into both the top margin and the height, so the content keeps its room
// and the line has a pixel of its own. Changing one without the other would squeeze or shift the
// content.
void StatisticsRow::place() {
    const Measure shape = measure(rowKind);
    line->setContentsMargins(0, shape.padding + (divided ? 1 : 0), 0, shape.padding);
    setFixedHeight(height(rowKind, divided));
}

void StatisticsRow::setDivided(bool divide) {
    if (divided == divide) return;
    divided = divide;
    place();
    update();
}

// An empty function makes the row passive again, with the plain cursor and no focus. Focus comes
// by Tab only, so a mouse click leaves no focus ring behind.
void StatisticsRow::setOnClick(std::function<void()> click) {
    onClick = std::move(click);
    setCursor(onClick ? Qt::PointingHandCursor : Qt::ArrowCursor);
    setFocusPolicy(onClick ? Qt::TabFocus : Qt::NoFocus);
}

// Needs `onClick` to be set, since calling an empty std::function throws; both event handlers
// check it first.
void StatisticsRow::click() {
    // The click may lead to this row's removal: run a copy.
    const auto run = onClick;
    run();
}

void StatisticsRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (divided) painter.fillRect(QRectF(0, 0, width(), 1), textColourAt(palette(), 0.1));
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        // The pen is 2 wide and centred on the outline, so an inset of 1 keeps the ring inside the
        // row. Under a divider the top inset is 2, which leaves the line at the top uncovered.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, divided ? 2 : 1, -1, -1), 4, 4);
    }
}

// Nothing may touch the row after click, as it can be gone by then. Other keys go to QWidget,
// which ignores them so that the parent gets its turn.
void StatisticsRow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if (onClick && (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter)) return click();
    QWidget::keyPressEvent(event);
}

// The release must fall inside the row, so a press can be taken back by dragging off it before
// letting go.
void StatisticsRow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && onClick && rect().contains(event->position().toPoint())) return click();
    QWidget::mouseReleaseEvent(event);
}

StatisticsRow* StatisticsRow::program(const StatisticsTab::ShownProgram& shown, std::optional<TrafficRoute> route,
                                      int64_t most, std::optional<bool> opened) {
    // The location decides both the kind and whether a second line is added below. The two must
    // agree, because the kind fixes the height.
    const auto location = stats::programLocation(shown.item);
    const stats::Reached::Item bytes{shown.program.id, shown.program.secure, shown.program.direct};
    auto* row = new StatisticsRow(location ? Kind::programWithLocation : Kind::program, bytes);
    row->mark = new Chevron(opened, row);
    row->line->addWidget(row->mark);
    row->line->addWidget(framed(programIcon(shown.item.icon()).pixmap(iconSize, iconSize), iconSize));
    auto* name = new QWidget;
    auto* lines = new QVBoxLayout(name);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    lines->addWidget(nameLabel(shown.item.name, Qt::ElideRight, TextStyle::body, Tint::primary));
    if (location) {
        ElidedLabel* place =
            nameLabel(abbreviatedHome(*location), Qt::ElideMiddle, TextStyle::subheadline, Tint::secondary);
        // The label shows a shortened path, so the whole one is given here; over this line it
        // replaces the row's tooltip.
        place->setToolTip(qText(*location));
        lines->addWidget(place);
    }
    row->finish(name, shown.amount, most, route, 6);
    row->setAccessibleName(qText(shown.item.name + ", " + formatByteCount(shown.amount)));
    return row;
}

StatisticsRow* StatisticsRow::address(const stats::Reached::Item& item, std::optional<TrafficRoute> route,
                                      int64_t most, bool opened) {
    auto* row = new StatisticsRow(Kind::address, item);
    row->mark = new Chevron(opened, row);
    row->line->addWidget(row->mark);
    row->line->addWidget(globe());
    row->finish(makeAddressName(item.id), item.amount(route), most, route, 6);
    row->setAccessibleName(qText(item.id + ", " + formatByteCount(item.amount(route))));
    return row;
}

// Country rows do not open: no chevron is added, so `mark` stays null and the flag stands at the
// leading edge.
StatisticsRow* StatisticsRow::country(const stats::Reached::Item& item, std::optional<TrafficRoute> route,
                                      int64_t most) {
    auto* row = new StatisticsRow(Kind::country, item);
    // A flag, or the globe the flag image falls back to.
    row->line->addWidget(framed(flagImage(item.id, row->palette()), iconSize));
    const std::string name = countryName(item.id, appLanguage());
    row->finish(nameLabel(name.empty() ? item.id : name, Qt::ElideRight, TextStyle::body, Tint::primary),
                item.amount(route), most, route, 6);
    row->setAccessibleName(qText(name + ", " + formatByteCount(item.amount(route))));
    return row;
}

StatisticsRow* StatisticsRow::addressOfProgram(const stats::Reached::Item& item, std::optional<TrafficRoute> route,
                                               int64_t parent) {
    auto* row = new StatisticsRow(Kind::sub, item);
    row->line->addSpacing(subIndent - spacing);
    QWidget* name = makeAddressName(item.id);
    // The font has to be the one measure uses for sub-rows, or the text may not fit the fixed
    // height.
    name->setFont(textFont(TextStyle::callout));
    // The bar is measured against `parent`, not the list's largest: 30 under a parent of 120 fills
    // a quarter. The floor of 1 keeps the full-bar amount positive when the parent has none.
    row->finish(name, item.amount(route), std::max<int64_t>(parent, 1), route, 4);
    const std::string shown = item.id == others ? platform::localized("Other addresses") : item.id;
    row->setAccessibleName(qText(shown + ", " + formatByteCount(item.amount(route))));
    return row;
}

StatisticsRow* StatisticsRow::programOfAddress(const stats::Reached::Item& item, std::optional<TrafficRoute> route,
                                               int64_t parent) {
    auto* row = new StatisticsRow(Kind::sub, item);
    row->line->addSpacing(subIndent - spacing);
    // The icon sits inside the name column here, unlike in program rows, so the text gets 190 - 14
    // - 6 = 170 of its width.
    auto* name = new QWidget;
    auto* pair = new QHBoxLayout(name);
    pair->setContentsMargins(0, 0, 0, 0);
    pair->setSpacing(6);
    pair->addWidget(framed(programImage(item.id, subIconSize), subIconSize));
    pair->addWidget(nameLabel(programName(item.id), Qt::ElideRight, TextStyle::callout, Tint::primary), 1);
    row->finish(name, item.amount(route), std::max<int64_t>(parent, 1), route, 4);
    row->setAccessibleName(qText(programName(item.id) + ", " + formatByteCount(item.amount(route))));
    return row;
}

// The tooltip belongs to the label, so over a shortened address it shows in place of the row's
// byte counts. The "*" label has none, and the row's tooltip appears there.
QWidget* makeAddressName(const std::string& address, QWidget* parent) {
    if (address == others) {
        auto* label = new QLabel(qText(platform::localized("Other addresses")), parent);
        setTint(*label, Tint::secondary);
        return label;
    }
    auto* label = new ElidedLabel(address, Qt::ElideMiddle, parent);
    label->setToolTip(qText(address));
    return label;
}

}  // namespace fenwarden
