/*
 * Draws an information symbol as a button and offers its text as a tool tip, an accessible
 * description and a popover. `toggle` opens or closes the popover, and the guarded pointer to it
 * is the only record of whether it is open.
 */
#include "Fenwarden/Controls/Views/LimitsButton.h"

#include <algorithm>

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int symbolSize = 14;
constexpr int popoverWidth = 300;
constexpr int popoverMargin = 14;

}  // namespace

LimitsButton::LimitsButton(std::string given, QWidget* parent) : QToolButton(parent), text(std::move(given)) {
    setAutoRaise(true);
    setFixedSize(symbolSize + 4, symbolSize + 4);
    setCursor(Qt::PointingHandCursor);
    setToolTip(QString::fromStdString(text));
    setAccessibleName(QString::fromStdString(platform::localized("Limitations")));
    setAccessibleDescription(QString::fromStdString(text));
    connect(this, &QToolButton::clicked, this, [this] { toggle(); });
}

void LimitsButton::setText(std::string given) {
    if (given == text) return;
    text = std::move(given);
    setToolTip(QString::fromStdString(text));
    setAccessibleDescription(QString::fromStdString(text));
}

// The base class does not paint here, so the button has no frame of its own and the focus ring
// must be drawn by hand.
void LimitsButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPixmap symbol = Symbols::image("info.circle", symbolSize, {tintColour(palette(), Tint::secondary)});
    // Centred: the button is 18 wide and the symbol 14, which leaves 2 on each side.
    painter.drawPixmap((width() - symbolSize) / 2, (height() - symbolSize) / 2, symbol);
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1));
        painter.drawEllipse(rect().adjusted(0, 0, -1, -1));
    }
}

void LimitsButton::toggle() {
    if (popover) {
        popover->close();
        return;
    }
    open();
}

void LimitsButton::open() {
    auto* frame = new QFrame(this, Qt::Popup);
    // Closing the frame, by `toggle` or by a press outside, deletes it and the `QPointer` becomes
    // null. The next opening builds a new frame with the current text.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(popoverMargin, popoverMargin, popoverMargin, popoverMargin);
    QLabel* label = makeText(text, TextStyle::body, Tint::primary, frame);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    layout->addWidget(label);
    // The width comes before the height, which depends on where the text wraps: within at most
    // 272, that is 300 less two margins of 14.
    frame->setFixedWidth(popoverWidth);
    // As tall as the text wrapped within that width.
    frame->setFixedHeight(std::max(frame->heightForWidth(popoverWidth), frame->sizeHint().height()));
    // Below the button, its arrow on the button's bottom edge.
    const QPoint bottom = mapToGlobal(QPoint(width() / 2, height()));
    // With the button's middle at x 500 the popover starts at 350 and ends at 650.
    frame->move(bottom.x() - popoverWidth / 2, bottom.y());
    popover = frame;
    frame->show();
}

}  // namespace fenwarden
