/*
 * Checks what the application delegate does at launch, on callbacks, on messages from other
 * instances and on menu events. Two fakes stand in for the long-lived services and the desktop
 * shell: they write each request to a list and keep the handlers they are given, so a test can
 * fire them by hand and compare the exact order of calls. Time is driven by the test, and work put
 * off to a later turn or a timer runs when the test settles or advances it. The settings live in a
 * temporary folder.
 */
#include "Fenwarden/App/AppDelegate.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <unistd.h>

#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Processes/SameProgram.h"
#include "Support/BlockedChild.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

using Calls = std::vector<std::string>;

// Records what the launch asks of the long-lived objects, in order.
class RecordingServices final : public AppDelegate::Services {
public:
    void setFilterOnChange(std::function<void()> handler) override { filterChanged = std::move(handler); }
    void setBridgeOnStateChange(std::function<void()> handler) override { bridgeChanged = std::move(handler); }
    void setSettingsOnChange(std::function<void()> handler) override { settingsChanged = std::move(handler); }
    // Notes the request and then runs the handler the delegate registered, so a state change asked
    // for by the delegate comes back to it and can update the icon.
    void bridgeStateChanged() override {
        calls.push_back("onStateChange");
        if (bridgeChanged) bridgeChanged();
    }
    void startBridge() override { calls.push_back("startBridge"); }
    void startUpdates() override { calls.push_back("startUpdates"); }
    void startFilter() override { calls.push_back("startFilter"); }
    void sendConfiguration() override { calls.push_back("sendConfiguration"); }
    void refreshLinks() override { calls.push_back("refreshLinks"); }
    void updateStateNotice() override { calls.push_back("updateStateNotice"); }
    void updateProblemNotices() override { calls.push_back("updateProblemNotices"); }
    void loadLastImport() override { calls.push_back("loadLastImport"); }
    void importSettings(const std::filesystem::path& file) override { calls.push_back("import " + file.string()); }
    void showSettings(SettingsPage page) override { calls.push_back("settings " + std::string(toString(page))); }
    void showSetup() override { calls.push_back("setup"); }
    StatusMenu::State menuState() override { return state; }
    void buildMenu(const StatusMenu::State& built) override { calls.push_back("build " + built.title); }
    void menuOpened() override { calls.push_back("menuOpened"); }
    void menuClosed() override { calls.push_back("menuClosed"); }
    void setHoldsSubmenu(bool holds) override { calls.push_back(holds ? "holds" : "releases"); }
    bool menuStale() override { return stale; }
    void refreshOpenMenu() override { calls.push_back("refreshOpenMenu"); }

    Calls calls;
    // The delegate reads this when it needs the menu's state, so a test changes it first and fires
    // a callback afterwards.
    StatusMenu::State state{.title = "Filter on", .look = StatusMenu::Look::on};
    bool stale = false;
    std::function<void()> filterChanged, bridgeChanged, settingsChanged;
};

// Plays the desktop and the other running instances. Whether a process runs is the one question
// passed to the real system, which is why the waiting tests start a real child process.
class FakeShell final : public ApplicationShell {
public:
    std::vector<int32_t> otherInstances() override { return others; }
    bool processRuns(int32_t pid) override { return platform::processRuns(pid); }
    bool handOver(const InstanceMessage& message) override {
        // Keeps the message and reports success, as if the other instance had taken it.
        handedOver.push_back(message);
        return true;
    }
    void listenForInstances(std::function<void(const InstanceMessage&)> handler) override {
        calls.push_back("listen");
        // Kept so that a test can play a later start of the application by calling it.
        received = std::move(handler);
    }
    void terminate() override { calls.push_back("terminate"); }
    void buildMainMenu() override { calls.push_back("mainMenu"); }
    void applyStoredAppearance() override { calls.push_back("appearance"); }
    void armDockPresence() override { calls.push_back("dock"); }
    void attachStatusMenu(StatusMenuEvents&) override { calls.push_back("statusMenu"); }
    void showStatusImage(std::string_view image, bool dimmed, const std::string& title) override {
        // Writes image, dimming and title as one string, for example "menu-on dimmed Filter on",
        // so one comparison covers all three.
        images.push_back(std::string(image) + (dimmed ? " dimmed " : " ") + title);
    }
    bool hasSystemTray() override { return tray; }

    std::vector<int32_t> others;
    Calls calls;
    std::vector<InstanceMessage> handedOver;
    std::function<void(const InstanceMessage&)> received;
    std::vector<std::string> images;
    bool tray = true;
};

// The order of the members matters: the test time is set up before and torn down after everything
// else, and the folder must exist before the defaults that are stored in it.
class LaunchSequenceTest : public ::testing::Test {
protected:
    // Files are handed over before launching finishes, as when the application is started by
    // opening one. The caller must keep the result, because the registered callbacks do not keep
    // the delegate alive.
    std::shared_ptr<AppDelegate> launch() {
        auto made = AppDelegate::make(services, shell, defaults);
        made->openFiles(files);
        made->applicationDidFinishLaunching();
        return made;
    }
    bool stored(std::string_view key) const { return defaults.persisted().contains(key); }
    // Without this the launch ends by showing setup, which would add a call to the recorded lists.
    void setUpDone() { defaults.set("setupDone", true); }

    testsupport::AppTestTime time;
    testsupport::TemporaryFolder folder{"launch"};
    platform::UserDefaults defaults{folder.path() / "defaults.json"};
    RecordingServices services;
    FakeShell shell;
    std::vector<std::filesystem::path> files;
};

TEST_F(LaunchSequenceTest, TheStepsRunInOrder) {
    setUpDone();
    auto delegate = launch();
    EXPECT_EQ(shell.calls, (Calls{"listen", "mainMenu", "appearance", "dock", "statusMenu"}));
    const Calls expected{"startBridge", "startUpdates", "startFilter", "updateStateNotice", "updateProblemNotices",
                         "onStateChange", "loadLastImport"};
    EXPECT_EQ(services.calls, expected);
    EXPECT_TRUE(delegate->launched);
    EXPECT_EQ(shell.images, std::vector<std::string>{"menu-on Filter on"}) << "the first icon";

    // The subscriptions are refreshed on a later turn, then every 300 s.
    services.calls.clear();
    time.settle();
    EXPECT_EQ(services.calls, Calls{"refreshLinks"});
    // The timer may fire late by its tolerance, so only after the interval and the tolerance
    // together is the second refresh certain.
    time.advance(AppDelegate::linkRefreshInterval + AppDelegate::linkRefreshTolerance);
    EXPECT_EQ(services.calls, (Calls{"refreshLinks", "refreshLinks"}));
}

TEST_F(LaunchSequenceTest, TheCallbacksReachTheNoticesTheIconAndTheFilter) {
    setUpDone();
    auto delegate = launch();
    services.calls.clear();
    services.state = {.title = "Filter paused", .look = StatusMenu::Look::paused};
    services.filterChanged();
    // The last entry shows that a filter change also goes through the bridge's state change, which
    // is what brings the new icon checked below.
    EXPECT_EQ(services.calls, (Calls{"updateStateNotice", "updateProblemNotices", "onStateChange"}));
    EXPECT_EQ(shell.images.back(), "menu-paused Filter paused");
    services.calls.clear();
    services.settingsChanged();
    EXPECT_EQ(services.calls, Calls{"sendConfiguration"});

    // Callbacks hold the delegate weakly.
    delegate.reset();
    // The handlers are still stored in the fake and are called with the delegate gone; they must
    // neither crash nor ask for anything.
    services.calls.clear();
    services.filterChanged();
    services.settingsChanged();
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(LaunchSequenceTest, AnotherInstanceEndsTheLaunchBeforeAnyInterface) {
    // Process 4242 is excused as the instance that relaunched this one, but 777 is not, so the
    // launch still has to give way.
    defaults.set(languageKeys::relaunchedFrom, int64_t(4242));
    shell.others = {4242, 777};
    files = {"/home/u/b.fenwarden"};
    auto delegate = launch();
    // Gives postponed work time to run, so the checks below also show that nothing starts late.
    time.advance(10);
    // Even "listen" is absent: the launch ends before it registers for messages from other
    // instances.
    EXPECT_EQ(shell.calls, Calls{"terminate"});
    EXPECT_TRUE(services.calls.empty());
    ASSERT_EQ(shell.handedOver.size(), 1u);
    EXPECT_EQ(shell.handedOver[0].files, std::vector<std::string>{"/home/u/b.fenwarden"});
    EXPECT_FALSE(stored(languageKeys::relaunchedFrom));
}

TEST_F(LaunchSequenceTest, TheRelaunchingInstanceIsExcusedAndWaitedFor) {
    // A real process that stays alive until told to end, so the system itself answers whether the
    // previous instance still runs.
    BlockedChild previous;
    ASSERT_GT(previous.pid, 0);
    defaults.set(languageKeys::relaunchedFrom, int64_t(previous.pid));
    shell.others = {previous.pid};
    setUpDone();
    auto delegate = launch();
    EXPECT_FALSE(stored(languageKeys::relaunchedFrom)) << "removed at its first read";
    EXPECT_TRUE(shell.calls.empty()) << "waiting, before any interface";
    time.advance(1);
    EXPECT_TRUE(shell.calls.empty());

    // The child must be gone before time advances, or the next check would still find it running
    // and the wait would go on.
    previous.end();
    previous.awaitExit();
    time.advance(AppDelegate::previousInstanceCheck);
    EXPECT_FALSE(shell.calls.empty()) << "the wait ends with the previous instance";
    // The excused instance was the only other one, so the launch continues instead of ending
    // itself.
    EXPECT_EQ(std::find(shell.calls.begin(), shell.calls.end(), "terminate"), shell.calls.end());
    EXPECT_TRUE(delegate->launched);
}

TEST_F(LaunchSequenceTest, TheWaitForAPreviousInstanceEndsAfterFiveSeconds) {
    BlockedChild previous;
    ASSERT_GT(previous.pid, 0);
    defaults.set(languageKeys::relaunchedFrom, int64_t(previous.pid));
    auto delegate = launch();
    // The child lives through the whole test, so only the time limit can end the wait. The first
    // check comes 0.2 s before the limit and the second 0.1 s after it.
    time.advance(AppDelegate::previousInstanceWait - 0.2);
    EXPECT_FALSE(delegate->launched);
    time.advance(0.3);
    EXPECT_TRUE(delegate->launched);
}

TEST_F(LaunchSequenceTest, RelaunchedFromOutsideAProcessIDCountsAsNone) {
    // A negative number, zero, one too large for 32 bits, text, a fraction and a boolean. The text
    // and the fraction resemble 4242, the other instance below, so converting them loosely would
    // wrongly excuse it.
    const std::vector<platform::DefaultsValue> values{int64_t(-5), int64_t(0), int64_t(1) << 40, "4242", 4242.5, true};
    for (const auto& value : values) {
        defaults.set(languageKeys::relaunchedFrom, value);
        shell.others = {4242};
        shell.calls.clear();
        auto delegate = launch();
        EXPECT_EQ(shell.calls, Calls{"terminate"}) << "nobody is excused";
        // The entry is removed even when its value is unusable, so it cannot affect a later
        // launch.
        EXPECT_FALSE(stored(languageKeys::relaunchedFrom));
    }
}

TEST_F(LaunchSequenceTest, TheFirstWindowIsTheStoredPageOrSetup) {
    struct Case {
        const char* name;
        std::optional<platform::DefaultsValue> page;
        std::optional<platform::DefaultsValue> setupDone;
        bool tray;
        std::optional<std::string> opened;
    };
    // A stored page wins over unfinished setup if it names a known page. For setupDone the number
    // 1 counts as done and the text "yes" does not. Without a tray there is no status icon to
    // click, so a finished setup opens the filter page instead of nothing.
    const std::vector<Case> cases{
        {"page before setup", "general", std::nullopt, true, "settings general"},
        {"bad page goes on to setup", "nowhere", std::nullopt, true, "setup"},
        {"page that is no text", int64_t(3), true, true, std::nullopt},
        {"setup done", std::nullopt, true, true, std::nullopt},
        {"setup done as a number", std::nullopt, int64_t(1), true, std::nullopt},
        {"setup not done", std::nullopt, false, true, "setup"},
        {"setup done as text", std::nullopt, "yes", true, "setup"},
        {"no tray", std::nullopt, true, false, "settings filter"},
    };
    // The cases share one defaults store, so each sets or removes setupDone itself and clears the
    // page at the end; the fakes are new each time.
    for (const auto& [name, page, setupDone, tray, opened] : cases) {
        RecordingServices fresh;
        FakeShell freshShell;
        freshShell.tray = tray;
        if (page) defaults.set(languageKeys::reopenPage, *page);
        if (setupDone) defaults.set("setupDone", *setupDone);
        else defaults.remove("setupDone");
        auto delegate = AppDelegate::make(fresh, freshShell, defaults);
        delegate->applicationDidFinishLaunching();
        // Loading the last import is the final step when no window opens, so a window request, if
        // there is one, comes after it.
        const auto last = fresh.calls.back();
        if (opened) {
            EXPECT_EQ(last, *opened) << name;
        } else {
            EXPECT_EQ(last, "loadLastImport") << name;
        }
        // A page stored as text is used up by the launch, even if it names no page; a value of
        // another type stays in the store.
        EXPECT_EQ(stored(languageKeys::reopenPage), page && !page->getIf<std::string>()) << name;
        defaults.remove(languageKeys::reopenPage);
    }
}

TEST_F(LaunchSequenceTest, AFileAtLaunchIsImportedOnALaterTurnAndWhileRunningAtOnce) {
    setUpDone();
    // The text file is passed over and the first settings file is expected, with its extension
    // matched regardless of case.
    files = {"/tmp/notes.txt", "/tmp/first.FENWARDEN", "/tmp/second.fenwarden"};
    auto delegate = launch();
    // The file has already been taken from the delegate here, although its import waits for the
    // next turn.
    EXPECT_FALSE(delegate->openedAtLaunch);
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "import /tmp/first.FENWARDEN"), 0);
    time.settle();
    EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), "import /tmp/first.FENWARDEN"), 1);

    services.calls.clear();
    delegate->openFiles({"/tmp/folder", "/tmp/later.fenwarden"});
    // Once launched, the import happens inside the call, with no settling in between; the path
    // without the extension is skipped.
    EXPECT_EQ(services.calls, Calls{"import /tmp/later.fenwarden"});
    services.calls.clear();
    // The second path is named like the extension but has none, so it does not count as a settings
    // file.
    delegate->openFiles({"/tmp/other.json", "/tmp/fenwarden"});
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(LaunchSequenceTest, LaterStartsHandOverFilesAndReopens) {
    setUpDone();
    auto delegate = launch();
    services.calls.clear();
    shell.received(InstanceMessage{{"/tmp/a.fenwarden"}});
    // A message without files means the application was merely started again, and is answered by
    // opening the general settings.
    shell.received(InstanceMessage{});
    EXPECT_EQ(services.calls, (Calls{"import /tmp/a.fenwarden", "settings general"}));
}

TEST_F(LaunchSequenceTest, AReopenBeforeTheMenuIsAttachedIsIgnored) {
    // Made but not launched, so no status menu is attached yet and the request must have no
    // effect.
    auto delegate = AppDelegate::make(services, shell, defaults);
    delegate->applicationShouldHandleReopen();
    EXPECT_TRUE(services.calls.empty());
}

TEST_F(LaunchSequenceTest, MenuEventsGoToTheBridge) {
    setUpDone();
    auto delegate = launch();
    services.calls.clear();
    delegate->menuNeedsUpdate();
    delegate->menuWillOpen();
    delegate->menuWillHighlightItem(true);
    delegate->menuWillHighlightItem(false);
    services.stale = true;
    // The same event as before, but with the menu stale: it releases the submenu hold first and
    // then refreshes the open menu, hence the third "releases" below.
    delegate->menuWillHighlightItem(false);
    delegate->menuDidClose();
    EXPECT_EQ(services.calls, (Calls{"build Filter on", "menuOpened", "holds", "releases", "releases",
                                     "refreshOpenMenu", "menuClosed"}));
}

TEST(StatusIcon, LookTable) {
    using Look = StatusMenu::Look;
    // Starting has no image of its own; it shows the "on" image dimmed.
    const std::vector<std::pair<Look, StatusImage>> table{
        {Look::on, {"menu-on", false}},         {Look::attention, {"menu-attention", false}},
        {Look::paused, {"menu-paused", false}}, {Look::off, {"menu-off", false}},
        {Look::failure, {"menu-failure", false}}, {Look::starting, {"menu-on", true}},
    };
    for (const auto& [look, image] : table) EXPECT_EQ(statusImage(look), image) << int(look);
}

TEST_F(LaunchSequenceTest, AnUnchangedStateDoesNotTouchTheItem) {
    setUpDone();
    auto delegate = launch();
    // Fires the callback with nothing changed; the single image is the one from launch.
    services.bridgeChanged();
    EXPECT_EQ(shell.images.size(), 1u);
    // The detail and the problem belong to the open menu, not to the icon or its title, so
    // changing them must not set the item again.
    services.state.detail = "Blocked today: 3";
    services.state.problem = StatusMenu::State::Problem{"VPN", "asks"};
    services.bridgeChanged();
    EXPECT_EQ(shell.images.size(), 1u) << "what the item does not show changed";
    services.state.look = StatusMenu::Look::starting;
    services.bridgeChanged();
    services.state.title = "Starting";
    services.bridgeChanged();
    // A repeat without a change. The look and the title each caused one update, so three images
    // remain in total.
    services.bridgeChanged();
    EXPECT_EQ(shell.images, (std::vector<std::string>{"menu-on Filter on", "menu-on dimmed Filter on",
                                                      "menu-on dimmed Starting"}));
}

}  // namespace
}  // namespace fenwarden
