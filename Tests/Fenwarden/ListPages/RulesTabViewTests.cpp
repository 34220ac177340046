/*
 * Opens a RulesTabView whose parts record their calls in the fixture, then steers it from outside.
 * A change of the navigation's tab makes the view fill its box again, a file drag sent to that box
 * ends in the recorded drop, and setting the state's rule opens a sheet. The view follows such
 * changes when the test clock settles, so settle() has to run before the result is read.
 */
#include "Fenwarden/ListPages/Views/RulesTabView.h"

#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden::testing {
namespace {

class RulesTabViewTest : public ::testing::Test {
protected:
    void SetUp() override { model().actions = std::static_pointer_cast<UIActions>(world.bridge); }

    UIModel& model() { return world.bridge->model; }

    std::unique_ptr<RulesTabView> open(bool closed) {
        RulesTabParts parts;
        // The parts capture the fixture and write to its members, which works because the views
        // are locals of the test bodies and are gone before it.
        parts.fill = [this](RulesTab& tab, Page&, Box&) { filled.push_back(tab.tab); };
        parts.dropFiles = [this](RulesTab&, const std::vector<std::filesystem::path>& files) {
            dropped = files;
            return true;
        };
        parts.ruleSheet = [this](RulesTab&, const ProgramRule& rule, std::function<void()> done, QWidget* parent) {
            // Kept so that a test can end the sheet the way the sheet itself would.
            sheetDone = std::move(done);
            // The parent owns the dialog, so no test deletes it; the object name tells which rule
            // it was made for.
            auto* sheet = new QDialog(parent);
            sheet->setObjectName(QString::fromStdString(rule.program.bundle));
            return sheet;
        };
        auto view = std::make_unique<RulesTabView>(model(), closed, navigation, std::move(parts));
        view->show();
        time.settle();
        return view;
    }

    static std::unique_ptr<QMimeData> files(const QStringList& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(path));
        data->setUrls(urls);
        return data;
    }

    // Sends a drag over the tab's box and, when `drop`, lets it go there.
    bool dragOnto(RulesTabView& view, const QMimeData& data, bool drop) {
        // The events only point at the data, so the caller keeps it alive. sendEvent() delivers at
        // once, which is why the answer can be read right after it. A drag without a drop is left
        // hovering, as no leave event follows.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view.box(), &enter);
        if (!drop) return enter.isAccepted();
        QDropEvent release(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view.box(), &release);
        return release.isAccepted();
    }

    BridgeWorld world;
    testsupport::AppTestTime& time = world.time;
    SettingsNavigation navigation{SettingsPage::list};
    std::vector<ListTab> filled;
    // Without a value no drop has arrived, which an empty list alone couldn't tell from a drop of
    // zero files.
    std::optional<std::vector<std::filesystem::path>> dropped;
    std::function<void()> sheetDone;
};

TEST_F(RulesTabViewTest, TheNavigationsTabIsShownAndTheStateOutlivesAChange) {
    navigation.closedTab = ListTab::programs;
    auto view = open(true);
    EXPECT_TRUE(view->state().closed);
    EXPECT_EQ(filled, std::vector<ListTab>{ListTab::programs});
    view->state().search = "exa";

    // This must not fill the view again: `filled` gains just one element, for the closed page's
    // new tab.
    navigation.listTab = ListTab::subscriptions;  // the other page's tab
    navigation.closedTab = ListTab::addresses;
    time.settle();
    EXPECT_EQ(filled, (std::vector<ListTab>{ListTab::programs, ListTab::addresses}));
    EXPECT_EQ(view->state().search.get(), "exa");
}

TEST_F(RulesTabViewTest, FilesDropOnTheAddressesAndProgramsBoxesOnly) {
    const auto data = files({"/tmp/one.txt", "/tmp/two.txt"});
    auto view = open(false);
    EXPECT_TRUE(dragOnto(*view, *data, false));
    EXPECT_TRUE(view->state().dropOnSites.get()) << "targeted while over it";
    EXPECT_TRUE(dragOnto(*view, *data, true));
    EXPECT_FALSE(view->state().dropOnSites.get());
    EXPECT_EQ(dropped, (std::vector<std::filesystem::path>{"/tmp/one.txt", "/tmp/two.txt"}));

    dropped.reset();
    auto text = std::make_unique<QMimeData>();
    text->setText("a.example");
    EXPECT_FALSE(dragOnto(*view, *text, true)) << "only file locations";

    navigation.listTab = ListTab::subscriptions;
    time.settle();
    EXPECT_FALSE(view->takesDrop(*data));
    EXPECT_FALSE(dragOnto(*view, *data, true));
    EXPECT_EQ(dropped, std::nullopt);

    navigation.closedTab = ListTab::programs;
    auto blocked = open(true);
    // Taken away after the view has opened, so the refusal has to be decided when the drag
    // arrives.
    model().actions.reset();
    EXPECT_FALSE(dragOnto(*blocked, *data, true)) << "no bridge, no drop";
    EXPECT_EQ(dropped, std::nullopt);
}

TEST_F(RulesTabViewTest, TheRuleSheetFollowsItsField) {
    auto view = open(true);
    const ProgramRule rule{ProgramItem{.name = "Mail", .bundle = "org.example.mail"}};
    view->state().ruleShown = rule;
    time.settle();
    ASSERT_NE(view->ruleSheet(), nullptr);
    EXPECT_TRUE(view->ruleSheet()->isVisible());
    EXPECT_EQ(view->ruleSheet()->windowModality(), Qt::WindowModal);
    EXPECT_EQ(view->ruleSheet()->objectName(), "org.example.mail");

    // The sheet's own end and a dismissal both clear the field, and with the field cleared the
    // sheet is gone; setting the rule again opens a new one.
    sheetDone();
    time.settle();
    EXPECT_EQ(view->state().ruleShown.get(), std::nullopt);
    EXPECT_EQ(view->ruleSheet(), nullptr);

    view->state().ruleShown = rule;
    time.settle();
    ASSERT_NE(view->ruleSheet(), nullptr);
    view->ruleSheet()->reject();  // dismissed
    time.settle();
    EXPECT_EQ(view->state().ruleShown.get(), std::nullopt);
}

}  // namespace
}  // namespace fenwarden::testing
