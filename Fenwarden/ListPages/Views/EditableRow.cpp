/*
 * Wraps a content widget in a row with a removal button on hover, a context menu, a divider, a
 * fading plate and drag and drop. The row changes no list itself: it reports through the callbacks
 * for removal, menu and drop. The button stands outside the layout, so applyMargins() keeps room
 * for it and placeButton() positions it after changes of margin or size. Hover, drag and plate
 * state are kept in members, and a change of them repaints the row or its button.
 */
#include "Fenwarden/ListPages/Views/EditableRow.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHBoxLayout>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QStringDecoder>
#include <QToolButton>
#include <QVariantAnimation>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int buttonSymbol = 14;
constexpr int buttonSize = 18;
constexpr int fadeMillis = 600;
constexpr double plateRadius = 6;
constexpr double plateInset = 3;
constexpr double plateOpacity = 0.15;
constexpr int barHeight = 2;

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

// The parent owns the animation and is also the receiver of the connection, so apply is not called
// once the parent is gone.
QVariantAnimation* easeOut(QObject* parent, int millis, std::function<void(double)> apply) {
    auto* motion = new QVariantAnimation(parent);
    motion->setDuration(millis);
    motion->setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(motion, &QVariantAnimation::valueChanged, parent,
                     [apply = std::move(apply)](const QVariant& value) { apply(value.toDouble()); });
    return motion;
}

void moveTo(QVariantAnimation& motion, double from, double to) {
    // Stopped first, so that an animation under way starts over with the new values.
    motion.stop();
    motion.setStartValue(from);
    motion.setEndValue(to);
    motion.start();
}

}  // namespace

const char* const EditableRow::dragFormat = "tech.tavrin.fenwarden.row";

EditableRow::EditableRow(bool first, std::function<void()> remove, QWidget* content, QWidget* parent)
    : QWidget(parent), remove(std::move(remove)), first(first), body(content) {
    setAttribute(Qt::WA_Hover);
    row = new QHBoxLayout(this);
    row->setSpacing(10);
    row->addWidget(body, 1, Qt::AlignVCenter);
    applyMargins();

    button = new QToolButton(this);
    button->setAutoRaise(true);
    button->setFixedSize(buttonSize, buttonSize);
    button->setIconSize(QSize(buttonSymbol, buttonSymbol));
    button->setToolTip(text("Remove from List"));
    button->setAccessibleName(text("Remove from List"));
    button->setCursor(Qt::ArrowCursor);
    // Entering and leaving the button are events of the button, not of the row, so the row has to
    // watch for them.
    button->installEventFilter(this);
    button->hide();
    connect(button, &QToolButton::clicked, this, [this] {
        // Counts just while the row is hovered, which is when the button is shown.
        if (hovered) this->remove();
    });
    paintButton();

    // The same action for assistive technology.
    auto* action = new QAction(text("Remove from List"), this);
    // Has no hover check, since assistive technology acts without a pointer over the row.
    connect(action, &QAction::triggered, this, [this] { this->remove(); });
    addAction(action);

    plateFade = easeOut(this, fadeMillis, [this](double value) {
        plate = value;
        update();
    });
}

void EditableRow::setFirst(bool now) {
    if (first == now) return;
    first = now;
    // The divider takes a pixel at the top, so the content and the button shift with it.
    applyMargins();
    update();
}

void EditableRow::setPlateMargin(int margin) {
    plateMargin = margin;
    applyMargins();
}

void EditableRow::setLit(bool lit, bool fade) {
    const double to = lit ? 1 : 0;
    // Nothing to do if the plate is already at its goal and at rest. During a fade the value may
    // be close to its goal but still moving, so that case goes on and stops it.
    if (plate == to && plateFade->state() != QAbstractAnimation::Running) return;
    plateFade->stop();
    if (!lit && fade) {
        // Only switching off can fade. It starts from the present value, so a plate half faded
        // goes on from there and does not flash back to full.
        moveTo(*plateFade, plate, 0);
        return;
    }
    plate = to;
    update();
}

void EditableRow::setMenu(std::function<void(QMenu&)> fill) { fillMenu = std::move(fill); }

void EditableRow::setReorder(std::string given, std::function<void(const std::string&)> action) {
    key = std::move(given);
    dropped = std::move(action);
    // An empty action turns off both directions: the row accepts no drops, and mouseMoveEvent()
    // starts no drag.
    setAcceptDrops(bool(dropped));
}

// The source is null for a drag from another application. The formats must be exactly this one, so
// data that carries further formats is refused as well.
bool EditableRow::acceptsDrag(const QMimeData& data, const QObject* source) const {
    return dropped && source && data.formats() == QStringList{QString::fromLatin1(dragFormat)};
}

bool EditableRow::drop(const QMimeData& data, const QObject* source) {
    // Comes before the checks, so the drop bar goes away whether or not the drop is accepted.
    setTargeted(false);
    if (!acceptsDrag(data, source)) return false;
    // Stateless makes a sequence cut off at the end an error instead of waiting for more bytes.
    // Bad UTF-8 is thus refused and not passed on as an id with replacement characters.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(data.data(QString::fromLatin1(dragFormat)));
    if (utf8.hasError()) return false;
    dropped(text.toStdString());
    return true;
}

void EditableRow::enterEvent(QEnterEvent*) { setHovering(true); }

void EditableRow::leaveEvent(QEvent*) { setHovering(false); }

void EditableRow::setHovering(bool now) {
    if (hovered == now) return;
    hovered = now;
    button->setVisible(hovered);
    // The button is hidden now; without this reset it could come back red at the next hover.
    if (!hovered) overButton = false;
    paintButton();
}

void EditableRow::applyMargins() {
    const int divider = first ? 0 : 1;
    // The right margin includes room for the button, which would otherwise cover the content.
    row->setContentsMargins(plateMargin, divider, plateMargin + buttonRoom, 0);
    placeButton();
}

void EditableRow::placeButton() {
    // The constructor calls applyMargins() before it makes the button; the position is set later,
    // when the row is resized.
    if (!button) return;
    // Centres the button below the divider: at height 36 with a divider it is 1 + (36 - 1 - 18) /
    // 2 = 9 in whole numbers, and without one 18 / 2 = 9.
    const int top = (first ? 0 : 1) + (height() - (first ? 0 : 1) - buttonSize) / 2;
    button->move(width() - plateMargin - buttonSize, top);
}

void EditableRow::paintButton() {
    const QColor colour = tintColour(palette(), overButton ? Tint::red : Tint::secondary);
    button->setIcon(QIcon(Symbols::image("minus.circle.fill", buttonSymbol, {colour})));
}

void EditableRow::setTargeted(bool now) {
    if (dragOver == now) return;
    dragOver = now;
    update();
}

void EditableRow::resizeEvent(QResizeEvent*) { placeButton(); }

// Paints from back to front: plate, divider, drop bar. The child widgets are drawn after this and
// lie on top.
void EditableRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colours = palette();
    if (plate > 0) {
        QColor fill = colours.color(QPalette::Highlight);
        // The plate value scales the opacity, so halfway through its range the alpha is 0.075
        // instead of 0.15.
        fill.setAlphaF(float(plateOpacity * plate));
        QPainterPath shape;
        // Inset by 3 at top and bottom, which makes the plate 30 tall in a row of 36 and keeps the
        // plates of neighbouring rows apart.
        shape.addRoundedRect(QRectF(rect()).adjusted(0, plateInset, 0, -plateInset), plateRadius, plateRadius);
        painter.fillPath(shape, fill);
    }
    if (!first) {
        QColor line = colours.color(QPalette::WindowText);
        line.setAlphaF(0.14f);
        // Leaves out the plate margin on both sides: with a width of 400 and a margin of 8 the
        // line runs from 8 to 392.
        painter.fillRect(QRectF(plateMargin, 0, width() - 2 * plateMargin, 1), line);
    }
    if (dragOver) painter.fillRect(QRect(0, 0, width(), barHeight), colours.color(QPalette::Highlight));
}

void EditableRow::contextMenuEvent(QContextMenuEvent* event) {
    if (!fillMenu) return;
    // Made and filled at each opening, so it reflects the items of that moment. exec() blocks
    // until the menu closes, which lets it live on the stack.
    QMenu menu(this);
    fillMenu(menu);
    menu.exec(event->globalPos());
}

void EditableRow::mousePressEvent(QMouseEvent* event) {
    // Kept as the start for the drag distance in mouseMoveEvent().
    pressedAt = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void EditableRow::mouseMoveEvent(QMouseEvent* event) {
    // A drag needs the left button and a move of at least the platform's distance, measured as the
    // sum of both axes: with a distance of 10, moving 6 across and 4 down is enough. A shorter
    // move stays an ordinary mouse move.
    const bool dragging = (event->buttons() & Qt::LeftButton) &&
                          (event->position().toPoint() - pressedAt).manhattanLength() >= QApplication::startDragDistance();
    if (!dropped || !dragging) return QWidget::mouseMoveEvent(event);
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(dragFormat), QByteArray::fromStdString(key));
    auto* drag = new QDrag(this);
    // The drag takes ownership of the data, and Qt deletes the drag object itself when it is over.
    drag->setMimeData(data);
    drag->setPixmap(grab());
    drag->exec(Qt::MoveAction);
}

void EditableRow::dragEnterEvent(QDragEnterEvent* event) {
    if (!acceptsDrag(*event->mimeData(), event->source())) return event->ignore();
    setTargeted(true);
    event->acceptProposedAction();
}

void EditableRow::dragLeaveEvent(QDragLeaveEvent*) { setTargeted(false); }

void EditableRow::dropEvent(QDropEvent* event) {
    if (drop(*event->mimeData(), event->source())) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

bool EditableRow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == button && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        // Red needs the pointer on the button and the row hovered. The event is passed on
        // afterwards, so the button still reacts to it.
        overButton = event->type() == QEvent::Enter && hovered;
        paintButton();
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace fenwarden
