/*
 * Checks how QtAlertPresenter turns an Alert into a QMessageBox: as a sheet on the settings window
 * or as an application-modal box, with its buttons in order and answers numbered from 1000. The
 * boxes stay open after `present` returns, so the tests look them up among the application's
 * widgets and click, send keys or close them by hand. The fixture collects the answers and clears
 * away leftover boxes. The last test leaves real boxes aside and runs the bridge's three ways of
 * presenting against scripted answers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

// Before Qt's headers, whose "emit" keyword the logger's member would meet.
#include "Fenwarden/Bridge/BridgeFixture.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include "Fenwarden/PlatformUI/QtAlertPresenter.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden {
namespace {

// The order of the buttons matters to the tests: Clear, Export and Cancel have the indexes 0, 1
// and 2 and so answer 1000, 1001 and 1002.
Alert clearAlert() {
    return {.message = "Clear the white list?",
            .informativeText = "3 addresses will be removed.",
            .buttons = {{.title = "Clear", .isDefault = true, .destructive = true},
                        {.title = "Export…"},
                        {.title = "Cancel", .cancel = true}}};
}

// Our message boxes that are open now.
std::vector<QMessageBox*> openBoxes() {
    std::vector<QMessageBox*> boxes;
    // A closed box can still be listed here until its deferred deletion, hence the test for
    // visibility. The order of the widgets is not defined, so a caller with two boxes must tell
    // them apart by pointer.
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes.push_back(box);
    return boxes;
}

QPushButton* buttonTitled(QMessageBox& box, const char* title) {
    // The search goes through all descendants, since a message box keeps its buttons inside an
    // inner button box. The result is null when no title matches.
    for (auto* button : box.findChildren<QPushButton*>())
        if (button->text() == QString::fromUtf8(title)) return button;
    return nullptr;
}

class AlertPresenterTest : public ::testing::Test {
protected:
    // Closing a box may call `record`, so this is done while the fixture's members still exist. No
    // event loop runs here, so the deferred deletions are delivered explicitly; otherwise old
    // boxes would linger into later tests.
    void TearDown() override {
        for (auto* box : openBoxes()) box->done(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QWidget settings;
    // The presenter is given a closure instead of the widget, so the window can be looked up when
    // it is needed.
    QtAlertPresenter presenter{[this] { return &settings; }};
    std::vector<int> responses;
    QtAlertPresenter::Response record = [this](int response) { responses.push_back(response); };
};

TEST_F(AlertPresenterTest, ASheetOnTheVisibleSettingsWindowThenModal) {
    settings.resize(640, 420);
    settings.show();
    presenter.present(clearAlert(), record);
    auto boxes = openBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    QMessageBox& sheet = *boxes[0];
    EXPECT_EQ(sheet.parentWidget(), &settings);
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    testsupport::saveScreenshots(sheet, "alert", "sheet");

    // The first sheet is still open, which is what forces this alert into a box of its own.
    presenter.present({.message = "Another", .buttons = {{.title = "OK", .isDefault = true}}}, record);
    boxes = openBoxes();
    ASSERT_EQ(boxes.size(), 2u);
    QMessageBox* modal = boxes[0] == &sheet ? boxes[1] : boxes[0];
    EXPECT_EQ(modal->parentWidget(), nullptr) << "no second sheet on the window";
    EXPECT_EQ(modal->windowModality(), Qt::ApplicationModal);
    testsupport::saveScreenshots(*modal, "alert", "modal");
}

TEST_F(AlertPresenterTest, HiddenOrDialogWindowsGetNoSheet) {
    presenter.present(clearAlert(), record);
    ASSERT_EQ(openBoxes().size(), 1u);
    EXPECT_EQ(openBoxes()[0]->parentWidget(), nullptr) << "hidden";
    // Closing the first box keeps the count of open boxes at one for the second half.
    openBoxes()[0]->done(0);

    // Changing the window flags hides a widget in Qt, so show has to come after it. The window is
    // then visible, and only its being a dialog rules out the sheet.
    settings.setWindowFlags(Qt::Dialog);
    settings.show();
    presenter.present(clearAlert(), record);
    ASSERT_EQ(openBoxes().size(), 1u);
    EXPECT_EQ(openBoxes()[0]->parentWidget(), nullptr) << "a dialog";
}

TEST_F(AlertPresenterTest, ButtonsKeepTheirOrderAndAnswerByIndex) {
    const struct {
        const char* title;
        int response;
    } rows[] = {{"Clear", 1000}, {"Export…", 1001}, {"Cancel", 1002}};
    for (const auto& row : rows) {
        // A click closes the box, so each row needs a fresh alert.
        presenter.present(clearAlert(), record);
        QMessageBox& box = *openBoxes().at(0);
        // This lays the box out, without which the x positions compared below might not be
        // meaningful.
        box.adjustSize();
        const auto* clear = buttonTitled(box, "Clear");
        const auto* exporting = buttonTitled(box, "Export…");
        const auto* cancel = buttonTitled(box, "Cancel");
        ASSERT_TRUE(clear && exporting && cancel);
        EXPECT_LT(clear->x(), exporting->x());
        EXPECT_LT(exporting->x(), cancel->x());
        EXPECT_EQ(box.defaultButton(), clear);
        buttonTitled(box, row.title)->click();
        ASSERT_FALSE(responses.empty()) << row.title;
        EXPECT_EQ(responses.back(), row.response) << row.title;
    }
}

TEST_F(AlertPresenterTest, EscapeAnswersWithTheCancelButton) {
    presenter.present(clearAlert(), record);
    QMessageBox& box = *openBoxes().at(0);
    // The key is sent straight to the box, so the test does not depend on which window has the
    // focus. Comparing the whole vector also shows that there was exactly one answer.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&box, &escape);
    EXPECT_EQ(responses, std::vector<int>{1002});
}

// A settings window that is a window of the toolkit, as the application's is.
class ToolkitSettingsWindow final : public QWidget, public SettingsWindowController {
public:
    SettingsNavigation& navigation() override { return pages; }
    // The qualified name reaches the widget's own state; a plain isVisible() would call this
    // method again without end.
    bool isVisible() const override { return QWidget::isVisible(); }
    bool isExposed() const override { return isVisible(); }
    void showWindow() override { show(); }
    void focusSidebar(int) override {}
    void restorePlace(std::string_view) override {}

    SettingsNavigation pages{SettingsPage::blocked};
};

TEST_F(AlertPresenterTest, AnAlertGoesOnTheBridgesSettingsWindowThoughItIsNotActive) {
    testing::BridgeWorld world;
    // The window is fetched through the bridge by a closure, so the presenter can be made before
    // the bridge has a window.
    QtAlertPresenter alerts([&] { return world.bridge->settingsWindowWidget(); });
    EXPECT_EQ(world.bridge->settingsWindowWidget(), nullptr) << "before the window is made";
    auto made = std::make_unique<ToolkitSettingsWindow>();
    // The reference is taken before ownership moves to the bridge, as `made` is null afterwards.
    ToolkitSettingsWindow& window = *made;
    world.bridge->settingsWindow = std::move(made);
    window.resize(640, 420);
    window.showWindow();
    // This precondition gives the test its meaning: a presenter that relied on the active window
    // would not find this one.
    ASSERT_NE(QApplication::activeWindow(), &window);
    alerts.present(clearAlert(), record);
    ASSERT_EQ(openBoxes().size(), 1u);
    EXPECT_EQ(openBoxes()[0]->parentWidget(), &window);
    EXPECT_EQ(openBoxes()[0]->windowModality(), Qt::WindowModal);
}

TEST(AlertFormsTest, ThenRunsOnlyForTheFirstButtonAfterwardsAlways) {
    testing::BridgeWorld world;
    const struct {
        int response;
        bool then;
    } rows[] = {{1000, true}, {1001, false}, {1002, false}};
    for (const auto& row : rows) {
        bool then = false;
        bool afterwards = false;
        std::optional<int> handed;
        // Each of the three calls below uses up one answer, so the same response is scripted three
        // times. With 1001, for instance, `then` stays false, `handed` becomes 1001 and
        // `afterwards` becomes true.
        world.alerts.script({row.response, row.response, row.response});
        world.bridge->presentAlert(clearAlert(), [&] { then = true; });
        world.bridge->presentAlertResponse(clearAlert(), [&](int response) { handed = response; });
        world.bridge->presentAlertAfterwards(clearAlert(), [&] { afterwards = true; });
        EXPECT_EQ(then, row.then) << row.response;
        EXPECT_EQ(handed, row.response);
        EXPECT_TRUE(afterwards) << row.response;
    }
    // The alert has to reach the presenter unchanged.
    EXPECT_EQ(world.alerts.shown().back(), clearAlert());
}

}  // namespace
}  // namespace fenwarden
