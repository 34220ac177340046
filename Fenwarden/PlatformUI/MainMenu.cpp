/*
 * Builds a menu bar for each window and routes its items to three kinds of receiver: the
 * application's target, the focused widget and the window that carries the bar. `buildMainMenu`
 * stores the target, and `attachMainMenu` then makes bars that call it, so the first must run
 * before the second has any effect. Undo and Redo choose between the focused field and the
 * window's history each time they run, and their titles are worked out by the same choice when the
 * Edit menu opens.
 */
#include "Fenwarden/PlatformUI/MainMenu.h"

#include <functional>

#include <QAction>
#include <QApplication>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "Fenwarden/PlatformUI/UndoManager.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr const char* productName = "Fenwarden";

// Not owned, and null until `buildMainMenu`. Menu items keep references to the target, so it must
// outlive every bar made with it.
MainMenuTarget* installedTarget = nullptr;

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

// Puts the product name in place of the key's "%@": in English, "About %@" becomes "About
// Fenwarden". The key is localized first, so a translation can place the name where it needs to.
QString productText(std::string_view key) {
    return QString::fromStdString(platform::localizedFormat(platform::localized(key), productName));
}

// An empty `keys` leaves the item without a shortcut. The item is also the connection's context,
// so the action goes away together with it.
QAction* addItem(QMenu& menu, const QString& title, const QKeySequence& keys, std::function<void()> action) {
    QAction* item = menu.addAction(title);
    item->setShortcut(keys);
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] { action(); });
    return item;
}

// The editing items act on the focused widget, when it knows the action.
std::function<void()> toFocusedWidget(const char* slot) {
    // Focus is looked up when the item runs, not when the menu is built. The slot is called by
    // name because the text widgets share no base class that declares these editing slots.
    return [slot] {
        if (QWidget* focused = QApplication::focusWidget()) QMetaObject::invokeMethod(focused, slot);
    };
}

// Whether the focused text field has an edit of its own to undo or redo.
bool fieldCan(const QWidget* focused, bool redo) {
    // A line edit tells its undo state itself, while the two multi-line editors keep it in their
    // document. The casts give null for a null widget, so having no focus answers false.
    if (const auto* line = qobject_cast<const QLineEdit*>(focused)) {
        return redo ? line->isRedoAvailable() : line->isUndoAvailable();
    }
    const QTextDocument* document = nullptr;
    if (const auto* text = qobject_cast<const QTextEdit*>(focused)) document = text->document();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(focused)) document = plain->document();
    if (!document) return false;
    return redo ? document->isRedoAvailable() : document->isUndoAvailable();
}

// The window's undo history, for what the focused field cannot undo itself.
std::shared_ptr<UndoManager> windowHistory(const QMenuBar& bar) {
    const QWidget* focused = QApplication::focusWidget();
    // Without a focused widget, the window that carries the bar stands in for it.
    return UndoManager::of(focused ? focused : bar.window());
}

// Undo or Redo: the focused text field's own edit first, else the window's.
void undoOrRedo(const QMenuBar& bar, bool redo) {
    QWidget* focused = QApplication::focusWidget();
    // Uses the same test as `showUndoOrRedo`, so the title shown and the edit undone agree. A
    // field with nothing left to undo passes the command on to the window's history.
    if (fieldCan(focused, redo)) {
        QMetaObject::invokeMethod(focused, redo ? "redo" : "undo");
        return;
    }
    const auto history = windowHistory(bar);
    if (!history) return;
    redo ? history->redo() : history->undo();
}

// "Undo" or "Redo", with the window's action name when that is what runs.
void showUndoOrRedo(QAction& item, const QMenuBar& bar, bool redo) {
    const std::string_view plain = redo ? "Redo" : "Undo";
    if (fieldCan(QApplication::focusWidget(), redo)) {
        item.setText(text(plain));
        item.setEnabled(true);
        return;
    }
    const auto history = windowHistory(bar);
    // `can` is false when there is no history, which keeps the name lookup below from touching a
    // null pointer.
    const bool can = history && (redo ? history->canRedo() : history->canUndo());
    const std::string name = can ? (redo ? history->redoActionName() : history->undoActionName()) : std::string();
    // In English, an action named "Rename" shows as "Undo Rename". An action without a name, or
    // nothing to undo, shows the plain word.
    item.setText(name.empty() ? text(plain)
                              : QString::fromStdString(platform::localizedFormat(
                                    platform::localized(redo ? "Redo %@" : "Undo %@"), name)));
    item.setEnabled(can);
}

void addApplicationMenu(QMenuBar& bar, MainMenuTarget& target) {
    QMenu* menu = bar.addMenu(QString::fromUtf8(productName));
    addItem(*menu, productText("About %@"), {}, [&target] { target.showAbout(); });
    addItem(*menu, text("Check for Updates…"), {}, [&target] { target.checkForUpdates(); });
    menu->addSeparator();
    addItem(*menu, text("Settings…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [&target] { target.openSettings(); });
    menu->addSeparator();
    addItem(*menu, productText("Quit %@"), QKeySequence(Qt::CTRL | Qt::Key_Q), [&target] { target.quit(); });
}

void addEditMenu(QMenuBar& bar) {
    QMenu* menu = bar.addMenu(text("Edit"));
    // The items hold the bar by reference; the menu belongs to the bar, so they do not outlive it.
    QAction* undo = addItem(*menu, text("Undo"), QKeySequence(Qt::CTRL | Qt::Key_Z), [&bar] { undoOrRedo(bar, false); });
    QAction* redo =
        addItem(*menu, text("Redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), [&bar] { undoOrRedo(bar, true); });
    // Focus and history change while the menu is closed, so titles and enabled states are worked
    // out at each opening.
    QObject::connect(menu, &QMenu::aboutToShow, menu, [&bar, undo, redo] {
        showUndoOrRedo(*undo, bar, false);
        showUndoOrRedo(*redo, bar, true);
    });
    // The shortcuts work while the menu is closed; they find what applies
    // when pressed.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [undo, redo] {
        undo->setEnabled(true);
        redo->setEnabled(true);
    });
    menu->addSeparator();
    addItem(*menu, text("Cut"), QKeySequence(Qt::CTRL | Qt::Key_X), toFocusedWidget("cut"));
    addItem(*menu, text("Copy"), QKeySequence(Qt::CTRL | Qt::Key_C), toFocusedWidget("copy"));
    addItem(*menu, text("Paste"), QKeySequence(Qt::CTRL | Qt::Key_V), toFocusedWidget("paste"));
    addItem(*menu, text("Select All"), QKeySequence(Qt::CTRL | Qt::Key_A), toFocusedWidget("selectAll"));
}

void bringAllToFront() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // The exact type match leaves out dialogs, popups and tool windows, which are top-level
        // widgets too. Hidden windows stay where they are.
        if (window->isVisible() && window->windowType() == Qt::Window) window->raise();
    }
}

void addWindowMenu(QMenuBar& bar) {
    QMenu* menu = bar.addMenu(text("Window"));
    // The bar's own window, looked up when an item runs: the bar may be made
    // before it is placed in its window.
    const auto window = [&bar] { return bar.window(); };
    addItem(*menu, text("Close Window"), QKeySequence(Qt::CTRL | Qt::Key_W), [window] { window()->close(); });
    addItem(*menu, text("Minimize"), QKeySequence(Qt::CTRL | Qt::Key_M), [window] { window()->showMinimized(); });
    addItem(*menu, text("Zoom"), {}, [window] {
        QWidget* shown = window();
        // Works as a toggle: a maximized window returns to its normal size, any other is
        // maximized.
        shown->isMaximized() ? shown->showNormal() : shown->showMaximized();
    });
    menu->addSeparator();
    addItem(*menu, text("Bring All to Front"), {}, bringAllToFront);
}

void addHelpMenu(QMenuBar& bar, MainMenuTarget& target) {
    QMenu* menu = bar.addMenu(text("Help"));
    addItem(*menu, text("Report a Problem…"), {}, [&target] { target.reportProblem(); });
}

}  // namespace

QMenuBar* makeMainMenuBar(MainMenuTarget& target, QWidget* parent) {
    auto* bar = new QMenuBar(parent);
    addApplicationMenu(*bar, target);
    addEditMenu(*bar);
    addWindowMenu(*bar);
    addHelpMenu(*bar, target);
    return bar;
}

// A later call changes only the bars made after it; those already made keep the target they were
// built with.
void buildMainMenu(MainMenuTarget& target) { installedTarget = &target; }

QMenuBar* attachMainMenu(QWidget& window) {
    if (!installedTarget) return nullptr;
    QMenuBar* bar = makeMainMenuBar(*installedTarget, &window);
    // A main window has its own place for a menu bar; another window needs a layout to make room
    // above its contents. With neither, the bar is still made as the window's child and returned,
    // but nothing arranges it.
    if (auto* main = qobject_cast<QMainWindow*>(&window)) {
        main->setMenuBar(bar);
    } else if (window.layout()) {
        window.layout()->setMenuBar(bar);
    }
    return bar;
}

void reportProblemFromMenu() {
    if (installedTarget) installedTarget->reportProblem();
}

}  // namespace fenwarden
