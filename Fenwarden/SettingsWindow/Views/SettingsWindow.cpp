/*
 * Puts the sidebar and the page detail into a splitter and brings the keyboard focus to the
 * sidebar's list. Both halves work on the window's own navigation, so a row chosen on the left
 * turns the page on the right without either knowing the other. focusSidebar() and tryFocus() take
 * turns through the main queue until the list can hold the focus or the attempts run out.
 * showWindow() and closeEvent() record in the navigation whether the window is shown.
 */
#include "Fenwarden/SettingsWindow/Views/SettingsWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QPointer>
#include <QWindow>

#include "Fenwarden/PlatformUI/MainMenu.h"
#include "Fenwarden/PlatformUI/UndoManager.h"
#include "Fenwarden/PlatformUI/WindowPlacement.h"
#include "Fenwarden/SettingsWindow/Views/SettingsDetail.h"
#include "Fenwarden/SettingsWindow/Views/SettingsSidebar.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

namespace {

constexpr int sidebarLeast = 250;
constexpr int sidebarMost = 320;
constexpr int sidebarStart = 270;
constexpr int detailLeast = 640;
constexpr QSize contentSize(920, 700);
constexpr QSize contentLeast(900, 520);
// The first focus attempt runs at once, later ones this far apart.
constexpr int firstAttempts = 20;
// Starting from 20, the attempts count down to 0: one at once and twenty delayed ones, about a
// second in all.
constexpr double attemptDelay = 0.05;

}  // namespace

FocusSink::FocusSink(QWidget* parent) : QWidget(parent) {
    setFixedSize(0, 0);
    // Focus by code only: never in the Tab chain, never drawn.
    setFocusPolicy(Qt::ClickFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

SettingsWindow::SettingsWindow(UIModel& model, SettingsPage page, PageServices& services)
    : pages(page), focusSink(new FocusSink(this)), split(new QSplitter(Qt::Horizontal, this)) {
    pages.blockSelection.reset();
    setWindowTitle(QStringLiteral("Fenwarden"));
    // The list pages' edits are undone per window, through the Edit menu.
    UndoManager::attach(*this);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(split);
    sidebarHost = new QWidget(split);
    // The limits sit on the host because the splitter sizes its direct children, not the list
    // inside.
    sidebarHost->setMinimumWidth(sidebarLeast);
    sidebarHost->setMaximumWidth(sidebarMost);
    auto* hosting = new QHBoxLayout(sidebarHost);
    hosting->setContentsMargins(0, 8, 0, 0);
    list = new SettingsSidebar(model, pages, sidebarHost);
    hosting->addWidget(list);
    detailView = new SettingsDetail(model, pages, services, split);
    detailView->setMinimumWidth(detailLeast);
    split->addWidget(sidebarHost);
    split->addWidget(detailView);
    split->setChildrenCollapsible(false);
    split->setCollapsible(0, false);
    split->setCollapsible(1, false);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    // The least widths of both sides make 250 + 640 = 890, which leaves 10 of the 900 for the
    // divider.
    split->setMinimumSize(contentLeast);
    const QMenuBar* bar = attachMainMenu(*this);
    const int barHeight = bar ? bar->sizeHint().height() : 0;
    // The menu bar's height comes on top of the content's: with a bar 24 high the window is 724
    // high, without one 700.
    resize(contentSize.width(), contentSize.height() + barHeight);
    split->setSizes({sidebarStart, contentSize.width() - sidebarStart});
    // The sink holds the focus until an attempt finds the list ready.
    focusSink->setFocus();
    focusSidebar(firstAttempts);
}

SettingsWindow::~SettingsWindow() = default;

bool SettingsWindow::isVisible() const { return QWidget::isVisible(); }

bool SettingsWindow::isExposed() const {
    const QWindow* handle = windowHandle();
    // There is no window handle until the native window has been created, and until then the
    // answer is false.
    return handle && handle->isExposed();
}

void SettingsWindow::showWindow() {
    show();
    raise();
    activateWindow();
    // Set last, so whoever observes it finds the window already showing.
    pages.shown = true;
}

void SettingsWindow::restorePlace(std::string_view name) { restoreWindowPlace(*this, std::string(name)); }

void SettingsWindow::focusSidebar(int attempts) {
    // The window may be gone when the queue gets to this attempt; the QPointer is null then and
    // nothing happens.
    auto attempt = [window = QPointer<SettingsWindow>(this), attempts] {
        if (window) window->tryFocus(attempts);
    };
    // Only a call with exactly firstAttempts runs without delay. Any other number waits 0.05
    // seconds first, even when it starts a new series.
    if (attempts == firstAttempts) {
        platform::DispatchQueue::main().async(std::move(attempt));
    } else {
        platform::DispatchQueue::main().asyncAfter(attemptDelay, std::move(attempt));
    }
}

void SettingsWindow::tryFocus(int attempts) {
    QAbstractItemView* list = firstItemView(sidebarHost);
    // A list not shown yet cannot hold the focus.
    if (list && list->window() == this && list->isVisibleTo(this)) {
        list->setFocus();
        return;
    }
    focusSink->setFocus();
    if (attempts > 0) focusSidebar(attempts - 1);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // The base class handles the event first; a close that was refused leaves the window marked as
    // shown.
    if (event->isAccepted()) pages.shown = false;
}

SettingsWindowMaker settingsWindowMaker(PageServices& services) {
    // The services are held by reference, here and in the windows made, so they must outlive both.
    return [&services](UIModel& model, SettingsPage page) -> std::unique_ptr<SettingsWindowController> {
        return std::make_unique<SettingsWindow>(model, page, services);
    };
}

}  // namespace fenwarden
