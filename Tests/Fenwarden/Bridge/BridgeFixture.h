#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/ControlClient/ConnectedFixture.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Core/WindowPlace.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/Support/FakeBridgeServices.h"
#include "Fenwarden/Support/FakeIPChecker.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/Paths.h"
#include "Support/Fenwarden/FakeAlertPresenter.h"
#include "Support/Fenwarden/FakeFilePanels.h"
#include "Support/Fenwarden/FakeLoginItem.h"
#include "Support/Fenwarden/FakeNotificationCenter.h"
#include "Support/Platform/FakeHTTPSession.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {

// A bridge over a settings store on scratch files, a controller that reaches
// a fake daemon, and fakes for every other neighbour; not started.
class BridgeWorld : public ConnectedWorld {
public:
    // Where the bridge posts notifications and what answers their actions;
    // the world's fakes unless a test makes real ones over the world.
    struct Notifier {
        NotificationCenter& center;
        NotificationActions& actions;
    };
    using NotifierMaker = std::function<Notifier(BridgeWorld&)>;

    explicit BridgeWorld(std::optional<std::string> ownIdentifier = "tech.tavrin.fenwarden",
                         std::string_view timeZone = "UTC", const NotifierMaker& notifier = nullptr) {
        settings = std::make_unique<FilterSettings>(userDefaults, scratch.path() / "Lists", time.clock(), session);
        const Notifier chosen = notifier ? notifier(*this) : Notifier{notifications, notificationActions};
        bridge = AppBridge::make({
            .settings = *settings,
            .filter = *controller,
            .notifications = chosen.center,
            .alerts = alerts,
            .loginItem = loginItem,
            .settingsWindow = windows.maker(),
            .setupWindow = setupWindows.maker(),
            .ipChecker = ipChecker,
            .updates = updates,
            .notificationActions = chosen.actions,
            .undo = undo,
            .app = app,
            .defaults = userDefaults,
            .ownIdentifier = std::move(ownIdentifier),
            .calendar = Calendar(timeZone),
            .country = [this](const std::string& ip) { return ip == knownIP ? std::optional<std::string>("DE") : std::nullopt; },
            .panels = &panels,
            .programPlaces = [this] { return programPlaces; },
            .folders = &folders,
            .windowPlaces = &windowPlaces,
            .reveal = [this](const std::filesystem::path& path) { revealed.push_back(path); },
            .quit = [this] { ++quits; },
            .copyText = [this](const std::string& text) { copied.push_back(text); },
            .reportProblem = [this] { ++problemReports; },
            .applyAppearance = [this] { ++appearancesApplied; },
            .writeBeforeImport =
                [this](const std::filesystem::path& path, std::string_view bytes) {
                    return beforeImportWrites ? beforeImportWrites(path, bytes)
                                              : platform::writeFileAtomically(path, bytes, mode_t(0600));
                },
            .removeBeforeImport =
                [this](const std::filesystem::path& path) {
                    return beforeImportRemovals ? beforeImportRemovals(path) : platform::removeFile(path);
                },
        });
        bridge->onStateChange = [this] { ++stateChanges; };
    }

    // How many calls of the selector the fake daemon had.
    size_t callsOf(const std::string& selector) const {
        const auto calls = daemon.calls();
        return std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.first == selector; });
    }

    // Asks the daemon once more and waits for that call. Calls may arrive in
    // any order, so one sent before may still be on its way: where that
    // matters, name the total.
    void fence() {
        const size_t before = daemon.calls().size();
        bridge->refreshSecureConnectionApps();
        ASSERT_TRUE(callsArrive(before + 1));
    }

    // Asks the daemon once more and waits until the daemon had `total` calls
    // before it and that one: the calls may arrive in any order.
    void fence(size_t total) {
        bridge->refreshSecureConnectionApps();
        ASSERT_TRUE(callsArrive(total + 1));
        EXPECT_EQ(daemon.calls().size(), total + 1) << "no call beyond those expected";
    }

    std::shared_ptr<platform::FakeHTTPSession> session = std::make_shared<platform::FakeHTTPSession>();
    std::unique_ptr<FilterSettings> settings;
    FakeNotificationCenter notifications;
    FakeAlertPresenter alerts;
    FakeLoginItem loginItem;
    FakeSettingsWindows windows;
    FakeSetupWindows setupWindows;
    FakeIPChecker ipChecker;
    FakeUpdateService updates;
    FakeNotificationActions notificationActions;
    FakeUndoTarget undo;
    FakeAppPresence app;
    FakeFilePanels panels;
    ChosenPrograms::Places programPlaces;
    std::string knownIP = "192.0.2.7";
    // The application's folders below a home of its own.
    testsupport::TemporaryFolder home{"bridge-home"};
    platform::Paths folders{[this](std::string_view name) -> std::optional<std::string> {
                                if (name == "HOME") return home.path().string();
                                if (name == "XDG_RUNTIME_DIR") return (home.path() / "run").string();
                                return std::nullopt;
                            },
                            "/usr/bin/fenwarden", std::nullopt};
    WindowPlaces windowPlaces{userDefaults};
    std::vector<std::filesystem::path> revealed;
    int quits = 0;
    std::vector<std::string> copied;
    int problemReports = 0;
    std::shared_ptr<AppBridge> bridge;
    int stateChanges = 0;
    int appearancesApplied = 0;
    // Stand in for the writing and removal of "before-import.json" when set.
    std::function<bool(const std::filesystem::path&, std::string_view)> beforeImportWrites;
    std::function<bool(const std::filesystem::path&)> beforeImportRemovals;
};

}  // namespace fenwarden::testing
