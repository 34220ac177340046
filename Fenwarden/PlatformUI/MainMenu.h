#pragma once

#include <QMenuBar>
#include <QWidget>

namespace fenwarden {

// What the main menu's application items ask of the bridge.
class MainMenuTarget {
public:
    virtual ~MainMenuTarget() = default;
    virtual void showAbout() = 0;
    virtual void checkForUpdates() = 0;
    virtual void openSettings() = 0;
    virtual void quit() = 0;
    virtual void reportProblem() = 0;
};

// The main menu: "Fenwarden", "Edit", "Window" and "Help". Linux windows
// carry their own menu bar, so each window that shows one gets a bar of its
// own. The application items go to `target`; the editing items to the
// focused widget, the window items to the window that carries the bar.
// "Services", "Hide", "Hide Others" and "Show All" have no Linux
// counterpart and are left out.
QMenuBar* makeMainMenuBar(MainMenuTarget& target, QWidget* parent = nullptr);

// Makes `target` the one that the main menu bars of the application's windows
// address (once, at launch, before any window shows).
void buildMainMenu(MainMenuTarget& target);

// Gives a window (the settings and support windows) its main menu bar, when
// `buildMainMenu` ran; answers the bar, or none.
QMenuBar* attachMainMenu(QWidget& window);

// What the Help menu's "Report a Problem…" does, for the other places that
// offer it; nothing before `buildMainMenu`.
void reportProblemFromMenu();

}  // namespace fenwarden
