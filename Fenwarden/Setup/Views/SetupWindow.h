#pragma once

#include <memory>

#include <QPointer>
#include <QWidget>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/Setup/SetupState.h"

class QKeyEvent;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace fenwarden {

class BackupPreview;
class SetupPageView;
class StepDots;

// The setup window: the page area, which scrolls, and under a divider the
// navigation bar of step dots, Back, Skip and the main button. A fixed
// 600 × 520, centred when made; closing only hides it. It draws its state
// and passes the user's actions to it, and shows the state's import sheet.
// Main thread only.
class SetupWindow final : public QWidget, public SetupHost {
public:
    explicit SetupWindow(std::shared_ptr<SetupState> state, QWidget* parent = nullptr);
    ~SetupWindow() override;

    bool showsOnScreen() const override;
    // Redraws everything from the state now, rather than on the next turn.
    void refresh();

    SetupState& setupState() { return *state; }
    SetupPageView* page() const { return shownPage; }
    QScrollArea& pageArea() const { return *area; }
    QPushButton& backButton() const { return *back; }
    QPushButton& skipButton() const { return *skipping; }
    QPushButton& mainButton() const { return *mainAction; }
    QPushButton& withoutButton() const { return *without; }
    QPushButton& carryOverButton() const { return *carryOver; }
    BackupPreview* importSheet() const;
    // Pressed by Return: the main button, or "Carry Over and Continue" in
    // the carry-over view.
    QPushButton& defaultButton() const;

protected:
    // Return presses the default button wherever the focus is, except in a
    // text field, where it is the field's (the lists page adds what was
    // typed). The setup has no cancel button: Escape leaves the window as it
    // is, and only its close button closes it.
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct PageKey {
        SetupPage page;
        bool transfer;
        bool operator==(const PageKey&) const = default;
    };

    QWidget* makeNavigation();
    void showPage();
    void showNavigation();
    void showImportSheet();

    std::shared_ptr<SetupState> state;
    QScrollArea* area;
    QWidget* pageHost;
    QVBoxLayout* pageColumn;
    SetupPageView* shownPage = nullptr;
    std::optional<PageKey> shownKey;
    StepDots* dots = nullptr;
    QPushButton* back = nullptr;
    QPushButton* skipping = nullptr;
    QPushButton* mainAction = nullptr;
    QPushButton* without = nullptr;
    QPushButton* carryOver = nullptr;
    QPointer<BackupPreview> sheet;
    ViewRefresh stateRefresh;
    ViewRefresh modelRefresh;
    ViewRefresh filterRefresh;
};

// What the bridge keeps of the setup window: dropping it deletes the window
// once control is back in the event loop, since "Done" drops it from inside
// the window's own click.
class SetupWindowHandle final : public SetupWindowController {
public:
    explicit SetupWindowHandle(SetupWindow* window) : window(window) {}
    ~SetupWindowHandle() override;

    void showWindow() override;
    void close() override;
    SetupWindow* shown() const { return window; }

private:
    QPointer<SetupWindow> window;
};

// Makes the application's setup windows over the shared filter controller
// and the standard user defaults.
SetupWindowMaker setupWindowMaker();

}  // namespace fenwarden
