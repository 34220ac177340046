#pragma once

// Stand-ins for the bridge's neighbours that record what they are asked and
// do nothing more: for tests only.

#include <memory>
#include <string>
#include <vector>

#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/Core/UIModel.h"
#include "Platform/Observation/Signal.h"

namespace fenwarden {

// A settings window that is never on screen unless the test says so.
class FakeSettingsWindow final : public SettingsWindowController {
public:
    explicit FakeSettingsWindow(SettingsPage page) : pages(page) {}

    SettingsNavigation& navigation() override { return pages; }
    bool isVisible() const override { return visible; }
    bool isExposed() const override { return visible && exposed; }
    void showWindow() override {
        visible = true;
        pages.shown = true;
        ++shows;
    }
    void focusSidebar(int) override { ++focusRequests; }
    void restorePlace(std::string_view name) override { place = std::string(name); }

    SettingsNavigation pages;
    bool visible = false;
    // Not covered by other windows, while visible.
    bool exposed = true;
    int shows = 0;
    int focusRequests = 0;
    std::string place;
};

// Makes FakeSettingsWindows and keeps a pointer to the last one made.
struct FakeSettingsWindows {
    FakeSettingsWindow* last = nullptr;
    int made = 0;

    SettingsWindowMaker maker() {
        return [this](UIModel&, SettingsPage page) {
            auto window = std::make_unique<FakeSettingsWindow>(page);
            last = window.get();
            ++made;
            return window;
        };
    }
};

// A setup window that records its showings and closing, and keeps the
// finish closure it was made with.
class FakeSetupWindow final : public SetupWindowController {
public:
    explicit FakeSetupWindow(std::function<void()> finish) : finish(std::move(finish)) {}
    void showWindow() override { ++shows; }
    void close() override { ++closes; }

    std::function<void()> finish;
    int shows = 0;
    int closes = 0;
};

// Makes FakeSetupWindows and keeps a pointer to the last one made.
struct FakeSetupWindows {
    FakeSetupWindow* last = nullptr;
    int made = 0;

    SetupWindowMaker maker() {
        return [this](UIModel&, std::function<void()> finish) {
            auto window = std::make_unique<FakeSetupWindow>(std::move(finish));
            last = window.get();
            ++made;
            return window;
        };
    }
};

class FakeUpdateService final : public UpdateService {
public:
    bool automaticChecks() const override { return automatic; }
    void setAutomaticChecks(bool on) override { automatic = on; }
    bool checkInProgress() const override { return inProgress; }
    platform::Subscription observeCheckInProgress(std::function<void(bool)> handler) override {
        handler(inProgress);
        return progress.observe(std::move(handler));
    }
    void setWaiting(platform::Subscription observation) override { waiting = std::move(observation); }
    void checkForUpdates() override { ++checks; }
    void setCallbacks(Callbacks given) override { callbacks = std::move(given); }

    // The run in progress ends or starts.
    void setInProgress(bool on) {
        inProgress = on;
        progress.send(on);
    }

    bool automatic = true;
    bool inProgress = false;
    int checks = 0;
    Callbacks callbacks;
    platform::Subscription waiting;

private:
    platform::Signal<bool> progress;
};

class FakeNotificationActions final : public NotificationActions {
public:
    void setCallbacks(Callbacks given) override { callbacks = std::move(given); }
    void registerCategories() override { ++registrations; }

    Callbacks callbacks;
    int registrations = 0;
};

class FakeUndoTarget final : public UndoTarget {
public:
    void forgetAll() override { ++forgets; }
    int forgets = 0;
};

class FakeAppPresence final : public AppPresence {
public:
    void showInDock() override { ++dockShows; }
    void bringToFront() override { ++fronts; }
    platform::Subscription observeBecameActive(std::function<void()> handler) override {
        return activations.observe(std::move(handler));
    }
    bool hasSystemTray() override { return tray; }
    void becomeActive() { activations.send(); }

    int dockShows = 0;
    int fronts = 0;
    bool tray = true;

private:
    platform::Signal<> activations;
};

}  // namespace fenwarden
