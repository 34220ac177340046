/*
 * Builds the cards of the totals and the panel that floats over the chart. Both create their
 * labels once, in the constructor, and setTotal() or setContents() later replaces the texts and
 * shows or hides the optional parts. In the two-element arrays the first slot is the secure route
 * and the second the direct one, and the filling code relies on that order. A total leaves its
 * plate to a Card inside it, while the panel paints its own plate and border.
 */
#include "Fenwarden/StatisticsPage/Views/StatisticsCards.h"

#include <string>
#include <string_view>

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/ByteCount.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsLook.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int readoutRadius = 8;
// In place of a figure that is not known.
constexpr std::string_view unknownBytes = "—";

// Sets neither word wrap nor text, so a label made here stays on one line until its owner says
// otherwise, as the panel's hint does.
QLabel* oneLine(TextStyle style, Tint tint, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(textFont(style));
    setTint(*label, tint);
    return label;
}

// Works on a copy of the style's font, so other labels of the same style keep their weight.
QFont semibold(TextStyle style) {
    QFont font = textFont(style);
    font.setWeight(QFont::DemiBold);
    return font;
}

}  // namespace

// The widget itself paints nothing: a layout without margins stretches the card over it, and the
// labels are children of that card.
Total::Total(QWidget* parent) : QWidget(parent) {
    auto* card = new QVBoxLayout(this);
    card->setContentsMargins(0, 0, 0, 0);
    auto* plate = new Card(this);
    card->addWidget(plate);
    auto* stack = new QVBoxLayout(plate);
    stack->setContentsMargins(10, 10, 10, 10);
    stack->setSpacing(2);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(6);
    // setTotal() picks a swatch by index, so this order has to match it.
    swatches[0] = new Swatch(TrafficRoute::secure, plate);
    swatches[1] = new Swatch(TrafficRoute::direct, plate);
    titleLabel = makeText("", TextStyle::callout, Tint::secondary, plate);
    // Two lines of room, whether the title needs them or not.
    titleLabel->setFixedHeight(2 * QFontMetrics(titleLabel->font()).lineSpacing());
    // The label is two lines tall, so a title of one line has to be held at the top to stay level
    // with the swatch.
    titleLabel->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    for (QWidget* swatch : swatches) {
        // Hidden explicitly, so that until the first setTotal() no swatch shows and swatch()
        // returns null.
        swatch->hide();
        auto* place = new QVBoxLayout;
        // The top margin centres the swatch on the title's first line: with a font 16 high and a
        // swatch of 8 it is (16 - 8) / 2 = 4. The swatch has its fixed size from its constructor,
        // so its height can be read before any layout has run.
        place->setContentsMargins(0, (QFontMetrics(titleLabel->font()).height() - swatch->height()) / 2, 0, 0);
        place->addWidget(swatch);
        // Takes up the rest of the title's two lines, which would otherwise pull the swatch down
        // from the first one.
        place->addStretch(1);
        heading->addLayout(place);
    }
    heading->addWidget(titleLabel, 1);
    stack->addLayout(heading);
    bytesLabel = oneLine(TextStyle::title2, Tint::primary, plate);
    bytesLabel->setFont(semibold(TextStyle::title2));
    stack->addWidget(bytesLabel);
    detailLabel = oneLine(TextStyle::subheadline, Tint::secondary, plate);
    stack->addWidget(detailLabel);
    // Keeps the texts together at the top when the row makes this card taller than it needs.
    stack->addStretch(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Total::setTotal(const stats::Total& total) {
    titleLabel->setText(qText(total.title));
    // At most one of the two comparisons holds. A total with neither route hides both swatches,
    // and the title moves into their place.
    swatches[0]->setVisible(total.color == TrafficRoute::secure);
    swatches[1]->setVisible(total.color == TrafficRoute::direct);
    // An absent figure becomes the dash, while a known zero is still formatted as a byte count.
    const std::string bytes = total.bytes ? formatByteCount(*total.bytes) : std::string(unknownBytes);
    bytesLabel->setText(qText(bytes));
    detailLabel->setText(qText(total.detail));
    // A screen reader gets the whole card as one phrase, with the same dash or figure that the
    // label shows.
    setAccessibleName(qText(total.title + ", " + bytes + ", " + total.detail));
}

QWidget* Total::swatch() const {
    // isHidden() reads the flag that setVisible() left, so the answer is right even while the page
    // itself is not on screen. isVisible() would be false there.
    for (QWidget* swatch : swatches) {
        if (!swatch->isHidden()) return swatch;
    }
    return nullptr;
}

Readout::Readout(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedWidth(panelWidth);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(8, 8, 8, 8);
    stack->setSpacing(3);
    titleLabel = oneLine(TextStyle::callout, Tint::primary, this);
    titleLabel->setFont(semibold(TextStyle::callout));
    stack->addWidget(titleLabel);
    // The same order as bytesLabels, which setContents() and the accessors index directly.
    const TrafficRoute routes[2] = {TrafficRoute::secure, TrafficRoute::direct};
    for (int index = 0; index < 2; ++index) {
        auto* line = new QHBoxLayout;
        line->setSpacing(6);
        line->addWidget(new Swatch(routes[index], this), 0, Qt::AlignVCenter);
        QLabel* label = oneLine(TextStyle::caption, Tint::secondary, this);
        // Qualified because the member title() hides the free function of that name.
        label->setText(qText(fenwarden::title(routes[index])));
        line->addWidget(label);
        // Pushes the byte count to the right edge, and the spacing after it keeps a gap when the
        // route's name is long.
        line->addStretch(1);
        line->addSpacing(8);
        bytesLabels[index] = oneLine(TextStyle::caption, Tint::primary, this);
        line->addWidget(bytesLabels[index]);
        stack->addLayout(line);
    }
    hintLabel = oneLine(TextStyle::caption, Tint::secondary, this);
    hintLabel->setWordWrap(true);
    hintLabel->setContentsMargins(0, 2, 0, 0);
    stack->addWidget(hintLabel);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    // The alpha is cut to a whole number: 0.12 * 255 = 30.6 becomes 30.
    shadow->setColor(QColor(0, 0, 0, int(0.12 * 255)));
    shadow->setBlurRadius(6);
    shadow->setOffset(0, 2);
    setGraphicsEffect(shadow);
}

void Readout::setContents(const Contents& contents) {
    titleLabel->setText(qText(contents.title));
    bytesLabels[0]->setText(qText(formatByteCount(contents.secure)));
    bytesLabels[1]->setText(qText(formatByteCount(contents.direct)));
    // A hidden label takes no room in the layout, so this has to come before the height is read
    // below.
    hintLabel->setVisible(contents.hint.has_value());
    hintLabel->setText(qText(contents.hint.value_or("")));
    // No parent layout sizes the panel, so it takes its new height here, once the texts are in.
    // Its position is left to the caller.
    resize(panelWidth, sizeHint().height());
    // Filling the panel also shows it; nothing in this class hides it again.
    QWidget::show();
}

void Readout::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF plate(rect());
    painter.setPen(Qt::NoPen);
    // The window colour goes under the border so that the panel has a background of its own over
    // the chart.
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRoundedRect(plate, readoutRadius, readoutRadius);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(textColourAt(palette(), 0.1), 0.5));
    // A pen is centred on its path, so the path moves in by half of the 0.5 width. On a panel 250
    // wide it runs from 0.25 to 249.75, and the line stays within the widget instead of being
    // clipped at its edge.
    painter.drawRoundedRect(plate.adjusted(0.25, 0.25, -0.25, -0.25), readoutRadius, readoutRadius);
}

}  // namespace fenwarden
