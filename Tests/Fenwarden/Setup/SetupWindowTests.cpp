/*
 * Runs the setup window as real Qt widgets over a fake world. Tests change the state, the model or
 * the controller, settle the test clock so that the window can refresh, and then read its buttons,
 * page position and sheets. Input arrives as button clicks or as key events sent straight to a
 * widget. A long walk through the pages saves their pictures, and a last test starts the
 * application's own bridge in a separate process to see which window it makes.
 */
#include "Fenwarden/Setup/Views/SetupWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include "Fenwarden/Backup/Views/BackupPreview.h"
#include "Fenwarden/Setup/SetupWorld.h"
#include "Fenwarden/Setup/Views/SetupPages.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Fenwarden/Support/ScratchHome.h"

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;
using State = SecureConnectionApp::State;

// sendEvent() delivers at once and needs neither an active window nor real focus. A key the widget
// ignores travels on to its parents, which is how Return on a card can reach the window.
void press(QWidget& widget, int key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

// The bundle and the path are built from the name, so different names give different programs.
SecureConnectionItem program(const std::string& name, State state) {
    SecureConnectionItem item;
    item.program.bundle = "org.example." + name;
    item.program.name = name;
    item.program.file = "/usr/bin/" + name;
    item.state = state;
    return item;
}

class SetupWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The first settling lets the world's start-up work finish before the state is opened; the
        // second one lets the shown window complete its first refresh.
        world.time.settle();
        window = std::make_unique<SetupWindow>(world.open());
        window->show();
        world.time.settle();
    }

    fenwarden::SetupState& state() { return window->setupState(); }
    UIModel& model() { return world.bridge->model; }
    // Jumps straight to a step, past the buttons and the conditions they check, in either
    // direction.
    void at(int64_t step) {
        state().step = step;
        world.time.settle();
    }
    // The page's top within the page area's content.
    int pageTop() { return window->page()->mapTo(window->pageArea().widget(), QPoint(0, 0)).y(); }
    // Layout requests are posted events. They are delivered by hand after the refresh, so that
    // widgets have their final places before the picture is taken.
    void shoot(const std::string& name) {
        world.time.settle();
        // The layouts the refresh asked for.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        testsupport::saveScreenshots(*window, "setup", name);
    }

    // Declared before the window, so the window and its state are destroyed while the model and
    // controller they use still exist.
    SetupWorld world;
    std::unique_ptr<SetupWindow> window;
};

TEST_F(SetupWindowTest, FixedFrame) {
    EXPECT_EQ(window->size(), QSize(600, 520));
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->windowTitle(), "Fenwarden Setup");
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_TRUE(window->showsOnScreen());
    // Qt still calls a minimised window visible, so showsOnScreen() has to look at more than
    // isVisible().
    window->showMinimized();
    EXPECT_FALSE(window->showsOnScreen());
    window->hide();
    EXPECT_FALSE(window->showsOnScreen());
}

TEST_F(SetupWindowTest, ShortPagesAreCentredOnlyOnTheFirstAndLastStep) {
    const struct {
        int64_t step;
        bool centred;
    } rows[] = {{1, true}, {3, false}, {7, false}, {9, true}};
    for (const auto& row : rows) {
        at(row.step);
        if (row.centred) {
            // A centred page lies below the usual top margin of 24. How far below depends on the
            // font, so only the direction is checked.
            EXPECT_GT(pageTop(), 24) << row.step;
        } else {
            EXPECT_EQ(pageTop(), 24) << row.step;
        }
        // A scroll bar whose maximum is 0 has nowhere to go, meaning the whole page fits.
        EXPECT_EQ(window->pageArea().verticalScrollBar()->maximum(), 0) << row.step;
    }
}

// Large text makes the connection page taller than the page area.
TEST_F(SetupWindowTest, ATallPageScrolls) {
    // The application font belongs to the whole process, so it is kept here and put back right
    // after the page is made; otherwise the tests that follow would be laid out with large text.
    const QFont usual = QApplication::font();
    QFont large = usual;
    large.setPointSizeF(usual.pointSizeF() * 1.6);
    QApplication::setFont(large);
    std::vector<SecureConnectionItem> items;
    // Twelve programs, the search still running and text 1.6 times the usual size together make
    // the page too tall for its area.
    for (int index = 0; index < 12; ++index) items.push_back(program("vpn" + std::to_string(index), State::proposed));
    model().secureConnectionApps = items;
    model().searchingPrograms = true;
    at(4);
    QApplication::setFont(usual);
    EXPECT_GT(window->pageArea().verticalScrollBar()->maximum(), 0);
    // A page that is too tall starts at the margin instead of being centred, so its top stays
    // reachable.
    EXPECT_EQ(pageTop(), 24);
}

TEST_F(SetupWindowTest, NavigationBarFollowsTheState) {
    EXPECT_FALSE(window->backButton().isVisible());
    EXPECT_EQ(window->mainButton().text(), "Start Setup");
    EXPECT_TRUE(window->mainButton().isDefault());
    window->mainButton().click();
    world.time.settle();
    EXPECT_EQ(state().step.get(), 2);
    // The filter isn't ready in this world yet, so step 2 can't be left with the main button.
    EXPECT_FALSE(window->mainButton().isEnabled());
    EXPECT_TRUE(window->backButton().isVisible());
    at(6);
    EXPECT_TRUE(window->skipButton().isVisible());
    window->skipButton().click();
    world.time.settle();
    EXPECT_EQ(state().step.get(), 7);

    // The report is scripted and the filter made ready before step 2 is left, because the click
    // there is what asks the daemon for the other edition's settings.
    world.reportTamsel(tamselJSON(Mode::allowlist, 3, false));
    world.ready();
    at(2);
    window->mainButton().click();
    // The answer comes back through the fake daemon, so the test waits for the transfer question
    // instead of settling once.
    ASSERT_TRUE(world.time.settleUntil([&] { return state().showsTransfer(); }));
    world.time.settle();
    // While the transfer question is open, its two buttons replace the main and back buttons, and
    // carrying over becomes the default.
    EXPECT_FALSE(window->mainButton().isVisible());
    EXPECT_FALSE(window->backButton().isVisible());
    EXPECT_TRUE(window->carryOverButton().isDefault());
    EXPECT_TRUE(window->withoutButton().isVisible());
    window->withoutButton().click();
    world.time.settle();
    EXPECT_EQ(state().step.get(), 3);
}

TEST_F(SetupWindowTest, ReturnPressesTheDefaultButtonWhereverTheFocusIsButInATextField) {
    at(3);
    QAbstractButton* card = nullptr;
    // The choice cards are abstract buttons but not push buttons, which is how they are told apart
    // here. The loop keeps the last one; any card would do.
    for (auto* button : window->page()->findChildren<QAbstractButton*>()) {
        if (!qobject_cast<QPushButton*>(button)) card = button;
    }
    ASSERT_NE(card, nullptr);
    card->click();
    card->setFocus();
    world.time.settle();
    press(*card, Qt::Key_Escape);
    world.time.settle();
    EXPECT_EQ(state().step.get(), 3) << "no cancel button, so Escape does nothing";
    EXPECT_TRUE(window->isVisible());
    // The focus is on the card, yet Return has to act on the window's default button and move on
    // from step 3.
    press(*card, Qt::Key_Return);
    world.time.settle();
    EXPECT_EQ(state().step.get(), 4) << "after a click on a choice card";

    at(6);
    auto* field = window->page()->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    field->setFocus();
    field->setText("typed.example");
    // The field uses up Return for adding its text. If the key also reached the default button,
    // the step would change to 7.
    press(*field, Qt::Key_Return);
    world.time.settle();
    EXPECT_EQ(state().step.get(), 6) << "Return in the field only adds";
    EXPECT_EQ(world.settings->entries(false), std::vector<std::string>{"typed.example"});

    at(2);
    ASSERT_FALSE(window->mainButton().isEnabled());
    // The key goes to the window itself, so only the disabled state of the main button holds it
    // back.
    press(*window, Qt::Key_Return);
    world.time.settle();
    EXPECT_EQ(state().step.get(), 2) << "a disabled main button stays unpressed";

    world.reportTamsel(tamselJSON(Mode::allowlist, 3, false));
    world.ready();
    at(2);
    window->mainButton().click();
    ASSERT_TRUE(world.time.settleUntil([&] { return state().showsTransfer(); }));
    world.time.settle();
    // The other button gets the focus on purpose: Return must still press the default one, which
    // carries the settings over.
    window->withoutButton().setFocus();
    press(*window, Qt::Key_Return);
    world.time.settle();
    EXPECT_EQ(state().step.get(), 3);
    // Both buttons lead to step 3, so the step can't tell them apart. The scripted report has
    // checkLookups off, and finding it off in the settings is the trace of the carry-over.
    EXPECT_FALSE(world.settings->checkLookups.get()) << "carried over, not continued without";
}

TEST_F(SetupWindowTest, TheImportSheetShowsOnlyAnImportFromTheSetup) {
    SettingsBackup backup;
    backup.settings.ownList = {"moved.example"};
    // This import is offered without the setup having asked for it, so the window must not put up
    // its sheet.
    ASSERT_TRUE(world.offer(backup));
    world.time.settle();
    EXPECT_EQ(window->importSheet(), nullptr);
    // Ends the foreign import before the setup starts its own.
    world.bridge->cancelPendingImport();
    // The file panel's answer is queued before restoreFromFile() asks for it.
    world.panels.openAnswers.push_back(world.file(backup));
    state().restoreFromFile();
    ASSERT_TRUE(world.time.settleUntil([&] { return window->importSheet() != nullptr; }));
    EXPECT_EQ(window->importSheet()->parentWidget(), window.get());
    EXPECT_EQ(window->importSheet()->windowModality(), Qt::WindowModal);
    // Closing the sheet must also drop the import waiting in the model, not just hide the sheet.
    window->importSheet()->reject();
    world.time.settle();
    EXPECT_FALSE(model().backupImport.get().has_value());
    EXPECT_EQ(window->importSheet(), nullptr);
}

TEST_F(SetupWindowTest, Screenshots) {
    using Setup = FilterController::Setup;
    shoot("about");
    // The flag for the active extension selects between the two failure pictures: the same error
    // is shown as a failed service without it and as failed filtering with it.
    const struct {
        std::string name;
        Setup setup;
        bool active;
    } installs[] = {
        {"install-waiting", Setup::waiting(), false},
        {"install-installing", Setup::installing(), true},
        {"install-approval", Setup::needsApproval(), false},
        {"install-failed-service", Setup::failed("denied"), false},
        {"install-failed-filtering", Setup::failed("denied"), true},
        {"install-ready", Setup::ready(), true},
    };
    at(2);
    for (const auto& install : installs) {
        world.controller->extensionActive = install.active;
        world.controller->setup = install.setup;
        shoot(install.name);
    }
    // With the daemon silent the question stays open, long enough to picture the window while it
    // is asking.
    world.daemon.setAnswering(false);
    window->mainButton().click();
    shoot("install-asking");
    SecureConnectionApp decided;
    decided.id = "org.example.vpn";
    decided.state = State::allowed;
    // Answers the call held back above, with twelve sites and one program already decided, so the
    // transfer page has something to list.
    world.daemon.answerHeld({bytesOf(tamselJSON(Mode::allowlist, 12, false, {decided}))});
    ASSERT_TRUE(world.time.settleUntil([&] { return state().showsTransfer(); }));
    // Later calls need answers again, or they would be held as well.
    world.daemon.setAnswering(true);
    shoot("transfer");
    window->withoutButton().click();
    shoot("mode");

    SettingsBackup backup;
    backup.settings.ownList = {"moved.example", "work.example"};
    world.panels.openAnswers.push_back(world.file(backup));
    state().restoreFromFile();
    ASSERT_TRUE(world.time.settleUntil([&] { return window->importSheet() != nullptr; }));
    world.time.settle();
    // The sheet is a window of its own, so it is saved directly instead of through shoot().
    testsupport::saveScreenshots(*window->importSheet(), "setup", "mode-import-sheet");
    window->importSheet()->reject();

    at(4);
    model().secureConnectionApps = {};
    model().searchingPrograms = false;
    shoot("connection-empty");
    model().searchingPrograms = true;
    shoot("connection-searching");
    model().secureConnectionApps = {program("openvpn", State::allowed), program("wireguard", State::proposed)};
    shoot("connection-rows-searching");
    // The warning is pictured with the search over and no program allowed: one is ignored and the
    // other is only proposed.
    model().secureConnectionApps = {program("openvpn", State::ignored), program("wireguard", State::proposed)};
    model().searchingPrograms = false;
    shoot("connection-warning");

    at(5);
    shoot("route-white");
    world.settings->switchListMode(Mode::blocklist);
    model().splitRoutes = true;
    shoot("route-black");
    // Back to the white list before the list pages, whose pictures are meant to show that mode.
    world.settings->switchListMode(Mode::allowlist);

    at(6);
    shoot("lists-empty");
    state().newEntry = "www.example.com xn--bcher-kva.example 203.0.113.0/24 "
                       "a-very-long-name-of-a-site-that-does-not-fit-on-one-line.subdomain.example.org";
    state().addEntry();
    shoot("lists-entries");
    state().newEntry = "bad_word!";
    state().addEntry();
    shoot("lists-failed");

    at(7);
    model().trafficStatistics = false;
    model().addressStatistics = true;
    shoot("statistics-off");
    at(8);
    shoot("launch");

    at(9);
    // The last page is pictured without any status, then with an unarmed one, then with the same
    // status also marked as yielded.
    world.controller->status = std::nullopt;
    shoot("complete-working");
    FilterStatus status;
    status.armed = false;
    world.controller->status = status;
    shoot("complete-waiting");
    status.yieldedToTamsel = true;
    world.controller->status = status;
    shoot("complete-yielded");
}

// Shows the setup through the application's own bridge, over a scratch
// home, and ends the process: 0 when the window is the real one.
[[noreturn]] void showThroughTheApplicationsBridge() {
    // The result of the lambda becomes the exit code of the process, the only thing the test
    // outside can see.
    testsupport::exitWithCheckInScratchHome("setup-window-maker", [] {
        testsupport::AppTestTime time;
        AppBridge& bridge = AppBridge::shared();
        bridge.showSetup();
        const auto* handle = dynamic_cast<SetupWindowHandle*>(bridge.setupWindow.get());
        // The cast gives null for any other kind of window, and the checks stop at the first null,
        // so a wrong or missing window ends in code 1 instead of a crash.
        return handle && handle->shown() && handle->shown()->isVisible() ? 0 : 1;
    });
}

// The running program's bridge makes this window, not a stand-in: checked in
// a process of its own, so its shared objects touch nothing of this one.
TEST(SetupWindowMakerTest, TheApplicationsBridgeMakesTheRealWindow) {
    // In this style the child runs the test program anew up to this statement, instead of going on
    // from a forked copy of a process in which Qt is already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(showThroughTheApplicationsBridge(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace fenwarden::testing
