/*
 * Keeps a scroll area as tall as its content, up to a limit worked out from the screen's height.
 * Layout requests of the content arrive through an event filter and lead to `fit`, which measures,
 * fixes the height and switches the scroll bar. `FittedPage` stacks sections in such an area.
 */
#include "Fenwarden/Controls/Views/Fitted.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>

#include "Fenwarden/Controls/ControlRules.h"

namespace fenwarden {

namespace {

// The visible height of the key window's screen, else the main one's.
std::optional<double> screenHeight() {
    const QWidget* key = QApplication::activeWindow();
    const QScreen* screen = key && key->screen() ? key->screen() : QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    return screen->availableGeometry().height();
}

}  // namespace

Fitted::Fitted(int width, QWidget* given, QWidget* parent) : QScrollArea(parent), content(given) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setFixedWidth(width);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The area takes ownership of the content.
    setWidget(content);
    content->installEventFilter(this);
    fit();
}

void Fitted::fit() {
    // Wrapped text grows taller as it gets narrower, so its height is asked for at this width. The
    // constructor must therefore fix the width before it first calls `fit`.
    const int wanted = content->hasHeightForWidth() ? content->heightForWidth(width()) : content->sizeHint().height();
    const int contentHeight = std::max(wanted, content->minimumHeight());
    const FittedSize size = fittedSize(std::max(0, contentHeight), fittedLimit(screenHeight()));
    setVerticalScrollBarPolicy(size.scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    setFixedHeight(int(size.height));
    verticalScrollBar()->setEnabled(size.scrolls);
}

QSize Fitted::sizeHint() const { return {width(), height()}; }

bool Fitted::eventFilter(QObject* watched, QEvent* event) {
    // The event still goes on to the base class, which filters the same widget to follow its size.
    if (watched == content && event->type() == QEvent::LayoutRequest) fit();
    return QScrollArea::eventFilter(watched, event);
}

FittedPage::FittedPage(int width, QWidget* parent) : QWidget(parent) {
    auto* form = new QWidget;
    sections = new QVBoxLayout(form);
    sections->setContentsMargins(20, 20, 20, 20);
    sections->setSpacing(18);
    area = new Fitted(width, form, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(area);
}

void FittedPage::add(QWidget* section) {
    sections->addWidget(section);
    // Gives the new height at once, without waiting for the layout request to arrive through the
    // event loop.
    area->fit();
}

}  // namespace fenwarden
