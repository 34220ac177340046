/*
 * Runs the list page's address and program tabs, and the sheet for a program's rule, as real
 * widgets over a test bridge. Tests change the settings, the model or the view's state, settle,
 * and then read labels, buttons and notes back from the widgets, saving pictures on the way.
 * Settling matters: the views are checked only after pending updates have run. For the rule sheet
 * the test holds the fetches itself and decides when and how they end.
 */
#include <deque>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/Views/AddNote.h"
#include "Fenwarden/ListPages/Views/AddressesTab.h"
#include "Fenwarden/ListPages/Views/EditableList.h"
#include "Fenwarden/ListPages/Views/EditableRow.h"
#include "Fenwarden/ListPages/Views/ListPageParts.h"
#include "Fenwarden/ListPages/Views/ProgramRuleSheetView.h"
#include "Fenwarden/ListPages/Views/ProgramsTab.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden::testing {
namespace {

using Strings = std::vector<std::string>;

// Twelve entries, which the count text is checked against. Order matters too: shop.example sits at
// index 3, where its edited form is looked up later.
const Strings sites{"example.com", "mail.example.org", "news.example.net", "shop.example", "192.0.2.0/24",
                    "video.example.com", "docs.example.org", "bank.example", "xn--bcher-kva.example",
                    "2001:db8::/32", "tracker.example", "ads.example"};

// The texts of every visible label under `widget`.
QStringList labelsOf(const QWidget& widget) {
    QStringList texts;
    for (const QLabel* label : widget.findChildren<QLabel*>()) {
        // isVisibleTo asks whether the label would show once the widget does, so the answer
        // doesn't depend on the widget itself being on screen.
        if (label->isVisibleTo(&widget) && !label->text().isEmpty()) texts.push_back(label->text());
    }
    return texts;
}

std::unique_ptr<QMimeData> urls(const QList<QUrl>& list) {
    // The caller owns the data. A temporary passed straight into drop() lives until that whole
    // call expression ends, which covers both events.
    auto data = std::make_unique<QMimeData>();
    data->setUrls(list);
    return data;
}

// The views are locals of the tests, so they are gone before the world and navigation they refer
// to.
class ListPagesTabViewsTest : public ::testing::Test {
protected:
    // The bridge starts and settles first, so a view opened later finds a model that is already
    // filled.
    void SetUp() override {
        world.bridge->start();
        time.settle();
    }

    UIModel& model() { return world.bridge->model; }
    void setList(const Strings& list) {
        // Written to the settings and not to the model, so the list reaches the view by way of the
        // bridge.
        world.settings->setEntries(list, false);
        time.settle();
    }
    // Replaces all links and their entries with this one subscription.
    void subscribe(const Strings& entries) {
        ListLink link;
        link.id = platform::UUID::random();
        link.url = "https://lists.example/shared.txt";
        // Takes over the list mode the settings have now, so the subscription belongs to the mode
        // in use.
        link.listMode = world.settings->listMode.get();
        world.settings->links = {link};
        // The entries are stored under the link's own URL, which is what ties the two together.
        world.settings->linkEntries = {{link.url, entries}};
        time.settle();
    }

    std::unique_ptr<RulesTabView> open(ListTab tab) {
        // Set before the view is built, so it opens on the wanted tab. The fixed size below keeps
        // the pictures comparable.
        navigation.listTab = tab;
        auto view = std::make_unique<RulesTabView>(model(), false, navigation, listPageParts());
        view->resize(640, 560);
        view->show();
        time.settle();
        return view;
    }
    // Dereferences the result of findChild, so the view must hold a tab of this kind; the same
    // goes for programs().
    static AddressesTab& addresses(RulesTabView& view) { return *view.findChild<AddressesTab*>(); }
    static ProgramsTab& programs(RulesTabView& view) { return *view.findChild<ProgramsTab*>(); }

    // Plays a whole drag on the box, the enter event and then the release, and tells whether the
    // release was accepted. Both events keep a bare pointer to the data, which has to live through
    // the call.
    bool drop(RulesTabView& view, const QMimeData& data) {
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view.box(), &enter);
        QDropEvent release(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view.box(), &release);
        // Lets the work started by the drop finish, so callers can read the resulting note right
        // away.
        time.settle();
        return release.isAccepted();
    }

    BridgeWorld world;
    // Refers into world, so world has to be declared first.
    testsupport::AppTestTime& time = world.time;
    SettingsNavigation navigation{SettingsPage::list};
};

TEST_F(ListPagesTabViewsTest, AddressesTabShowsTheListOrWhyNothingShows) {
    setList({});
    auto view = open(ListTab::addresses);
    AddressesTab& tab = addresses(*view);
    // A null list means that the message stands in its place.
    EXPECT_EQ(tab.list(), nullptr);
    EXPECT_FALSE(tab.search()->isVisibleTo(view.get()));
    EXPECT_EQ(tab.message().text(), "The list is empty. Add an address or import a list from a file.");
    EXPECT_FALSE(tab.clearButton().isEnabled());
    EXPECT_EQ(tab.count().text(), "0 addresses");
    EXPECT_EQ(view->box().note()->text(), "Available without a secure connection.");
    testsupport::saveScreenshots(*view, "list-addresses", "empty");

    setList(sites);
    // shop.example is in both the list and the subscription, so its row gets the extra label.
    // example.net is only in the subscription, and the count stays at 12 because it covers the
    // list alone.
    subscribe({"shop.example", "example.net"});
    ASSERT_NE(tab.list(), nullptr);
    EXPECT_TRUE(tab.search()->isVisibleTo(view.get()));
    EXPECT_TRUE(tab.clearButton().isEnabled());
    EXPECT_EQ(tab.count().text(), "12 addresses");
    EXPECT_TRUE(labelsOf(*tab.list()).contains("bücher.example"));
    EXPECT_TRUE(labelsOf(*tab.list()).contains("Also in a subscription"));
    testsupport::saveScreenshots(*view, "list-addresses", "rows");

    // None of these queries matches a row, so the tab explains instead. The first is lowered in
    // case and falls under mail.example.org on the list. The second falls under example.net in the
    // subscription, which is named by its URL without the scheme.
    const struct {
        const char* state;
        std::string query;
        std::string note;
    } notes[] = {
        {"cover-note", "Login.Mail.Example.ORG", "login.mail.example.org is on the list as part of mail.example.org."},
        {"subscription-note", "www.example.net", "www.example.net is in the subscription lists.example/shared.txt."},
        {"nothing", "nowhere.example", "Nothing found."},
    };
    for (const auto& test : notes) {
        // Goes into the state directly, so the test covers what the tab makes of a query and not
        // the typing of it.
        view->state().search = test.query;
        time.settle();
        EXPECT_EQ(tab.list(), nullptr) << test.state;
        EXPECT_EQ(tab.message().text().toStdString(), test.note) << test.state;
        // The string_view makes this compare characters; two plain char pointers would compare
        // addresses.
        if (std::string_view(test.state) != "nothing") testsupport::saveScreenshots(*view, "list-addresses", test.state);
    }
    view->state().search = "example.org";
    time.settle();
    ASSERT_NE(tab.list(), nullptr);
    // An exact match of all labels: the two matches in list order, with no subscription label, as
    // neither is in the subscription.
    EXPECT_EQ(labelsOf(*tab.list()), (QStringList{"mail.example.org", "docs.example.org"}));
}

TEST_F(ListPagesTabViewsTest, AddressesTabEditsAddsAndTakesDrops) {
    setList(sites);
    auto view = open(ListTab::addresses);
    AddressesTab& tab = addresses(*view);
    RulesTab& state = view->state();

    // Only marks the entry as edited; the editor is looked up after settling.
    state.startEditing("shop.example");
    time.settle();
    ASSERT_NE(tab.editor(), nullptr);
    EXPECT_EQ(tab.editor()->text(), "shop.example");
    EXPECT_FALSE(state.editFocused.get()) << "the editor took the focus once it existed";
    testsupport::saveScreenshots(*view, "list-addresses", "editing");
    // setText doesn't emit textEdited as typing does, so the state is given the same text by hand.
    tab.editor()->setText("store.example");
    state.editText = "store.example";
    // Emits the signal by name, which ends the edit as Enter would without needing a key event.
    QMetaObject::invokeMethod(tab.editor(), "returnPressed");
    time.settle();
    EXPECT_EQ(tab.editor(), nullptr);
    // The edit replaces the entry in place, at index 3, and doesn't move it to an end of the list.
    EXPECT_EQ(world.settings->entries(false).at(3), "store.example");

    // Typing hides the note of the last add.
    tab.addField().field().setText("bad_word!");
    tab.addField().button().click();
    time.settle();
    EXPECT_TRUE(tab.note().isVisibleTo(view.get()));
    EXPECT_EQ(tab.note().text(), "Invalid address: bad_word!");
    // The expected red is worked out from the note's own palette, so the check holds for light and
    // dark themes alike.
    EXPECT_EQ(tab.note().palette().color(QPalette::WindowText), tintColour(tab.note().palette(), Tint::red));
    // A real key event is used because it takes the path of typing, which setText would not.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
    QApplication::sendEvent(&tab.addField().field(), &typed);
    time.settle();
    EXPECT_FALSE(tab.note().isVisibleTo(view.get()));

    // A drop without a local file is refused; an unreadable file fails in red.
    EXPECT_FALSE(drop(*view, *urls({QUrl("https://lists.example/a.txt")})));
    const auto large = world.scratch.path() / "large.txt";
    { std::ofstream(large) << "a"; }
    // Stretches the one-byte file without writing the rest. The note is expected at exactly
    // 8,000,000 bytes, so that size already counts as too large.
    std::filesystem::resize_file(large, 8'000'000);
    const auto dropped = urls({QUrl::fromLocalFile(QString::fromStdString(large.string()))});
    // Taking a drop and importing it are separate: the file is accepted here and by the drop
    // itself, and only its reading fails.
    EXPECT_TRUE(view->takesDrop(*dropped));
    EXPECT_TRUE(drop(*view, *dropped));
    EXPECT_EQ(tab.note().text(), "The file is larger than 8 MB.");
    testsupport::saveScreenshots(*view, "list-addresses", "failed-note");
    // drop() ends with a release, so the look during a drag is set by hand.
    state.dropOnSites = true;
    time.settle();
    testsupport::saveScreenshots(*view, "list-addresses", "drop");
}

TEST_F(ListPagesTabViewsTest, ProgramsTab) {
    // Set while the list is still empty, to show that the warning waits for a program to be
    // listed.
    model().proxyUnchecked = std::string("autoConf");
    auto view = open(ListTab::programs);
    ProgramsTab& tab = programs(*view);
    EXPECT_EQ(tab.list(), nullptr);
    EXPECT_TRUE(labelsOf(*view).contains("No programs added."));
    EXPECT_FALSE(tab.proxyWarning().isVisibleTo(view.get())) << "no warning for an empty list";
    testsupport::saveScreenshots(*view, "list-programs", "empty");

    const auto home = userHomeFolder();
    // The tests below rely on these places: index 1 has a file, index 2 has none. Mail's file lies
    // under the home folder, so its row shows the folder as ~/Apps/mail, without the file name.
    model().deniedPrograms = std::vector<ProgramItem>{
        {.name = "Mail", .bundle = "org.example.Mail", .file = (home / "Apps/mail/mail").string()},
        {.name = "Updater", .bundle = "/usr/bin/updater", .file = "/usr/bin/updater",
         .note = "And the programs it launches"},
        {.name = "Chat", .bundle = "org.example.Chat"},
    };
    time.settle();
    ASSERT_NE(tab.list(), nullptr);
    EXPECT_EQ(tab.list()->rowOf("org.example.Chat")->height(), 52)
        << "one program with a folder and a note makes every row taller";
    EXPECT_TRUE(labelsOf(*tab.list()).contains("~/Apps/mail"));
    EXPECT_TRUE(tab.proxyWarning().isVisibleTo(view.get()));
    testsupport::saveScreenshots(*view, "list-programs", "rows");

    QMenu menu;
    tab.fillMenu(2, menu);
    // Stops the test here if the menu is too short, before at(1) reads past its end.
    ASSERT_GE(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions().at(1)->text(), "Show in File Manager");
    EXPECT_FALSE(menu.actions().at(1)->isEnabled()) << "no location";
    QMenu updater;
    tab.fillMenu(1, updater);
    EXPECT_TRUE(updater.actions().at(1)->isEnabled());
    updater.ensurePolished();
    updater.adjustSize();
    testsupport::saveScreenshots(updater, "list-programs", "menu");

    view->state().denyRefused = true;
    time.settle();
    // The refusal follows a flag in the view's state, so no refused program has to be added to see
    // it.
    EXPECT_TRUE(tab.refusal().isVisibleTo(view.get()));
    testsupport::saveScreenshots(*view, "list-programs", "refused");
}

TEST_F(ListPagesTabViewsTest, ProgramsTabKeepsItsPlaceAndScrollsToAProgramAdded) {
    std::vector<ProgramItem> denied;
    // Twenty rows are meant to overflow the view, since a bar with no range would clamp the value
    // of 200 set below.
    for (int index = 0; index < 20; ++index) {
        const std::string name = "Tool " + std::to_string(index);
        denied.push_back({.name = name, .bundle = "org.example.Tool" + std::to_string(index)});
    }
    model().deniedPrograms = denied;
    auto view = open(ListTab::programs);
    ProgramsTab& tab = programs(*view);
    ASSERT_NE(tab.list(), nullptr);
    QScrollBar& bar = *tab.list()->scrollArea().verticalScrollBar();
    bar.setValue(200);
    time.settle();

    // Changes the name and keeps the bundle, which is the id of the row, so the list holds the
    // same rows as before.
    denied[8].name = "Renamed";
    model().deniedPrograms = denied;
    time.settle();
    EXPECT_EQ(bar.value(), 200) << "a change keeps the list where it was";
    EXPECT_TRUE(labelsOf(*tab.list()).contains("Renamed")) << "and shows the change";

    // The tab flashes what it added before the model's list has it.
    view->state().litDenied = {"org.example.New"};
    // Settling between the two steps makes the view handle a lit id that has no row yet. The
    // scroll then has to come with the later change of the model.
    time.settle();
    denied.push_back({.name = "New", .bundle = "org.example.New"});
    model().deniedPrograms = denied;
    time.settle();
    ASSERT_NE(tab.list()->rowOf("org.example.New"), nullptr) << "scrolled into view";
    // The new program is the last row, so scrolling to it puts the bar at its maximum.
    EXPECT_EQ(tab.list()->scrollArea().verticalScrollBar()->value(),
              tab.list()->scrollArea().verticalScrollBar()->maximum());
    testsupport::saveScreenshots(*view, "list-programs", "added");
}

TEST_F(ListPagesTabViewsTest, ProgramRuleSheet) {
    const std::string ruled = "org.example.Launcher";
    world.settings->setDeniedApps({ruled});
    // Collects the completions so that the test can end each fetch when it likes. It is declared
    // before the sheet, so it outlives the callback that refers to it.
    std::deque<ProgramRuleSheet::Completion> pending;
    auto state = std::make_unique<ProgramRuleSheet>(
        model(),
        ProgramRule{ProgramItem{.name = "Launcher", .bundle = ruled, .file = (userHomeFolder() / "launcher").string()}},
        [] {}, [&](const std::string&, ProgramRuleSheet::Completion done) { pending.push_back(std::move(done)); });
    // The view takes over the state, which from here on is reached through sheet.state().
    ProgramRuleSheetView sheet(std::move(state));
    sheet.show();
    time.settle();
    EXPECT_EQ(sheet.width(), 520);
    EXPECT_TRUE(pending.empty()) << "no fetch for a rule that is off";
    EXPECT_FALSE(sheet.underRule().isVisibleTo(&sheet));
    // The launcher lies directly in the home folder, so its folder is shortened to a bare tilde.
    EXPECT_TRUE(labelsOf(sheet).contains("~"));
    EXPECT_TRUE(sheet.doneButton().isDefault());
    testsupport::saveScreenshots(sheet, "program-rule", "off");

    // Turning the rule on starts a fetch, which stays open until its completion is called, so the
    // sheet keeps searching with the refresh button off.
    sheet.ruleSwitch().control().click();
    time.settle();
    EXPECT_TRUE(sheet.underRule().isVisibleTo(&sheet));
    EXPECT_TRUE(labelsOf(sheet.lines()).contains("Searching…"));
    EXPECT_FALSE(sheet.refreshButton().isEnabled());
    testsupport::saveScreenshots(sheet, "program-rule", "searching");

    // Three kinds of program: one started by the ruled program, one started by that helper, which
    // gets a line naming its parent, and one exempt as a client.
    LaunchedProgram helper;
    helper.program.identifier = "/opt/tools/helper";
    helper.launchedBy.identifier = ruled;
    LaunchedProgram child = helper;
    child.program.identifier = "/opt/tools/child";
    child.launchedBy.identifier = "/opt/tools/helper";
    LaunchedProgram tunnel = helper;
    tunnel.program.identifier = "/usr/bin/tunnel";
    tunnel.exempt = "client";
    // This one is missing from the answer below, so its line can come only from the stored
    // exceptions.
    world.settings->setLauncherExceptions({"/opt/tools/idle"}, ruled);
    // Asserted because front() on an empty deque is undefined.
    ASSERT_EQ(pending.size(), 1u);
    // The completion is called but not removed, so the refresh below brings the count to 2.
    pending.front()(std::vector<LaunchedProgram>{helper, child, tunnel});
    time.settle();
    EXPECT_TRUE(sheet.refreshButton().isEnabled());
    const QStringList shown = labelsOf(sheet.lines());
    for (const char* expected : {"helper", "child", "Launched by helper", "tunnel", "idle", "Taken out of the rule"}) {
        EXPECT_TRUE(shown.contains(expected)) << expected;
    }
    testsupport::saveScreenshots(sheet, "program-rule", "list");

    sheet.refreshButton().click();
    ASSERT_EQ(pending.size(), 2u);
    // nullopt stands for a failed fetch, unlike an empty list, which is an answer.
    pending.back()(std::nullopt);
    time.settle();
    EXPECT_FALSE(sheet.state().found.get()) << "a refresh that fails drops the list";
    EXPECT_TRUE(labelsOf(sheet.lines()).contains("Couldn't get the list of programs from the filter."));
    testsupport::saveScreenshots(sheet, "program-rule", "failed");
}

}  // namespace
}  // namespace fenwarden::testing
