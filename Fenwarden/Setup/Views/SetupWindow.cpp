/*
 * Builds the setup window once, then redraws it from the shared SetupState when the state, the
 * model or the filter changes. Each refresh goes through the page, the navigation bar and the
 * import sheet in turn. The page widget is replaced only when its key changes, while the buttons
 * last as long as the window. A click only calls the state, and the handle at the end gives the
 * bridge a window it can show, hide and drop.
 */
#include "Fenwarden/Setup/Views/SetupWindow.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "Fenwarden/Backup/Views/BackupPreview.h"
#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/DialogKeys.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/Setup/Views/SetupPages.h"
#include "Platform/Storage/UserDefaults.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr QSize windowSize(600, 520);
constexpr int dotSize = 7;
constexpr int dotSpacing = 6;

}  // namespace

// One dot per step, the current one in the accent colour. Hidden from
// accessibility.
class StepDots final : public QWidget {
public:
    StepDots() {
        const int count = int(SetupSteps::order.size());
        // Gaps lie only between dots, so there is one fewer than dots: four steps would take 4 × 7
        // + 3 × 6 = 46 pixels.
        setFixedSize(count * dotSize + (count - 1) * dotSpacing, dotSize);
        setAccessibleName({});
    }
    void setCurrent(int64_t step) {
        current = step;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor other = tintColour(palette(), Tint::secondary);
        other.setAlphaF(0.35f);
        for (int step = 1; step <= int(SetupSteps::order.size()); ++step) {
            painter.setBrush(step == current ? tintColour(palette(), Tint::accent) : other);
            painter.drawEllipse(QRectF((step - 1) * (dotSize + dotSpacing), 0, dotSize, dotSize));
        }
    }

private:
    int64_t current = 1;
};

// The three refreshers are built from *state, so it must not be null and must be declared before
// them. Being the last members they are also destroyed first, while the state they follow still
// exists.
SetupWindow::SetupWindow(std::shared_ptr<SetupState> given, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint),
      state(std::move(given)),
      stateRefresh(*state, [this] { refresh(); }),
      modelRefresh(state->model, [this] { refresh(); }),
      filterRefresh(state->filter, [this] { refresh(); }) {
    setWindowTitle(qText(localizedFormat("%@ Setup", "Fenwarden")));
    setFixedSize(windowSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    pageHost = new QWidget;
    pageColumn = new QVBoxLayout(pageHost);
    pageColumn->setContentsMargins(20, 24, 20, 24);
    pageColumn->setSpacing(0);
    area->setWidget(pageHost);
    layout->addWidget(area, 1);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addWidget(makeNavigation());
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(screen->availableGeometry().center() - QPoint(windowSize.width() / 2, windowSize.height() / 2));
    }
    state->setHost(this);
    state->startTick();
    // Comes last because it uses the page column, dots and buttons made above without a null
    // check.
    refresh();
}

SetupWindow::~SetupWindow() {
    // The state is shared and can outlive the window, so it must not keep this pointer.
    state->setHost(nullptr);
}

BackupPreview* SetupWindow::importSheet() const { return sheet; }

bool SetupWindow::showsOnScreen() const { return isVisible() && !isMinimized(); }

QWidget* SetupWindow::makeNavigation() {
    auto* bar = new QWidget;
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(10);
    dots = new StepDots;
    row->addWidget(dots, 0, Qt::AlignVCenter);
    row->addStretch(1);
    const auto button = [&](const char* title, auto action) {
        auto* made = new QPushButton(qText(platform::localized(title)));
        // With this as the context, the connection ends with the window, so no action runs on a
        // deleted one.
        connect(made, &QPushButton::clicked, this, action);
        row->addWidget(made, 0, Qt::AlignVCenter);
        return made;
    };
    back = button("Back", [this] { state->goBack(); });
    skipping = button("Skip", [this] { state->skip(); });
    without = button("Continue Without Carrying Over", [this] { state->decideTransfer(false); });
    carryOver = button("Carry Over and Continue", [this] { state->decideTransfer(true); });
    mainAction = button("Continue", [this] { state->goForward(); });
    return bar;
}

void SetupWindow::refresh() {
    showPage();
    showNavigation();
    showImportSheet();
}

void SetupWindow::showPage() {
    const PageKey key{state->currentPage(), state->showsTransfer()};
    // The same page is updated in place, which leaves the scroll position alone. The key includes
    // the transfer flag because the carry-over view takes the page's place without being a page of
    // its own.
    if (shownKey == key && shownPage) {
        shownPage->refresh();
        return;
    }
    shownKey = key;
    // takeAt hands over the item but not its widget, so both are deleted. A stretch has no widget,
    // and deleting null does nothing.
    while (auto* item = pageColumn->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    shownPage = makeSetupPage(*state);
    // Stretches above and below share the spare height and centre the page; with only the lower
    // one it sits at the top.
    const bool centred = state->centersContent();
    if (centred) pageColumn->addStretch(1);
    pageColumn->addWidget(shownPage);
    pageColumn->addStretch(1);
    // The scroll area outlives its pages, so a new page could otherwise open at the old one's
    // offset.
    area->verticalScrollBar()->setValue(0);
}

void SetupWindow::showNavigation() {
    dots->setCurrent(state->step.get());
    const bool transfer = state->showsTransfer();
    back->setVisible(state->showsBack());
    skipping->setVisible(state->showsSkip());
    without->setVisible(transfer);
    carryOver->setVisible(transfer);
    mainAction->setVisible(!transfer);
    mainAction->setText(qText(state->mainTitle()));
    mainAction->setEnabled(state->canContinue());
    // This marks one button as default. The window is no QDialog, so the mark alone does not make
    // Return press it; keyPressEvent does, using the same defaultButton().
    QPushButton* shownDefault = &defaultButton();
    for (auto* button : {back, skipping, without, carryOver, mainAction}) button->setDefault(button == shownDefault);
}

QPushButton& SetupWindow::defaultButton() const { return state->showsTransfer() ? *carryOver : *mainAction; }

void SetupWindow::keyPressEvent(QKeyEvent* event) {
    const bool inTextField = qobject_cast<QLineEdit*>(focusWidget()) != nullptr;
    if (inTextField || !pressDialogButton(*event, &defaultButton(), nullptr)) QWidget::keyPressEvent(event);
}

void SetupWindow::showImportSheet() {
    const auto& pending = state->model.backupImport.get();
    // The import is dereferenced only while showsImportSheet() is true, so that must imply one is
    // pending; otherwise null is passed.
    followPendingImport(sheet, state->model, state->showsImportSheet() ? &*pending : nullptr, *this);
}

SetupWindowHandle::~SetupWindowHandle() {
    if (window) window->deleteLater();
}

void SetupWindowHandle::showWindow() {
    if (!window) return;
    if (window->isMinimized()) window->showNormal();
    window->show();
    window->raise();
    window->activateWindow();
}

void SetupWindowHandle::close() {
    if (window) window->hide();
}

SetupWindowMaker setupWindowMaker() {
    return [](UIModel& model, std::function<void()> finish) -> std::unique_ptr<SetupWindowController> {
        auto state = SetupState::make(
            {model, FilterController::shared(), platform::UserDefaults::standard(), std::move(finish)});
        // The window has no parent to delete it, so it lasts until the returned handle is dropped.
        return std::make_unique<SetupWindowHandle>(new SetupWindow(std::move(state)));
    };
}

}  // namespace fenwarden
