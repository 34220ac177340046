/*
 * Drives the real page widget against a live model and checks both directions: model writes must
 * show up in the widgets, and clicks, signals and key presses must land in the model or the page's
 * state. The fixture fills the model with two sites, builds and shows the page, then lets pending
 * work settle. Because updates reach the widgets with a delay, a test that changes the model or
 * the state calls settle before it looks at them. Services are a recording double, so a copied
 * address can be read back.
 */
#include "Fenwarden/ExternalIPPage/Views/ExternalIPPage.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/ExternalIPPage/Views/SiteRow.h"
#include "Fenwarden/ExternalIPPage/Views/SiteSheets.h"
#include "Fenwarden/ListPages/Views/EditableList.h"
#include "Fenwarden/ListPages/Views/EditableRow.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"
#include "Fenwarden/SettingsWindow/Views/PageViews.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden::testing {
namespace {

using Kind = CountryRule::Kind;

// sendEvent delivers the press synchronously and straight to the given widget, so neither keyboard
// focus nor an active window is needed. No matching release is sent.
void pressKey(QWidget& widget, int key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &press);
}

class ExternalIPPageViewTest : public ::testing::Test {
protected:
    // The sites are chosen to differ in their second line: the first has a condition without
    // countries and can't block yet, the second has a country and blocks already. They are set
    // before the page is built, so the rows exist after the first settle.
    void SetUp() override {
        model.sites = {Site{.host = "example.com", .rule = CountryRule{Kind::only, {}}},
                       Site{.host = "shop.example", .rule = CountryRule{Kind::except, {"DE"}}, .close = true}};
        page = std::make_unique<ExternalIPPage>(model, services);
        page->resize(640, 720);
        page->show();
        time.settle();
    }

    // Destroying the page first and settling afterwards lets leftover work run while the model and
    // the services still exist.
    void TearDown() override {
        page.reset();
        time.settle();
    }

    // The index counts in the model's list, and the row is found by the site's id rather than by
    // its position on screen. A bad index or a content widget of another type throws, which fails
    // the test instead of handing out a wrong reference.
    SiteRow& row(size_t index) {
        QWidget& content = page->list().rowOf(model.sites.get().at(index).id.uuidString())->content();
        return dynamic_cast<SiteRow&>(content);
    }

    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
    std::unique_ptr<ExternalIPPage> page;
};

TEST(ExternalIPPageWindowTest, TheSettingsWindowShowsThePage) {
    UIModel model;
    RecordingPageServices services;
    SettingsNavigation navigation(SettingsPage::externalIP);
    std::unique_ptr<QWidget> view(makePageView(SettingsPage::externalIP, model, navigation, services));
    EXPECT_NE(dynamic_cast<ExternalIPPage*>(view.get()), nullptr);
}

// isVisibleTo asks whether a widget would show if the page did, so the checks don't depend on the
// window being really on screen. The note and the list exclude each other, while the warning
// follows its own flag.
TEST_F(ExternalIPPageViewTest, TheSitesBoxShowsTheNoteOrTheListAndTheWarning) {
    EXPECT_FALSE(page->emptyNote().isVisibleTo(page.get()));
    EXPECT_TRUE(page->list().isVisibleTo(page.get()));
    EXPECT_FALSE(page->warning().isVisibleTo(page.get()));
    model.sites = std::vector<Site>{};
    model.sitesUnwatchable = true;
    time.settle();
    EXPECT_TRUE(page->emptyNote().isVisibleTo(page.get()));
    EXPECT_FALSE(page->list().isVisibleTo(page.get()));
    EXPECT_TRUE(page->warning().isVisibleTo(page.get()));
}

TEST_F(ExternalIPPageViewTest, ThePickersAndTheSwitchWriteTheModel) {
    const int64_t intervals[] = {0, 30, 60, 300};
    // Emitting activated by hand stands in for the user's choice. The array order is therefore the
    // order of the picker's items, and reordering them must change both.
    for (int index = 0; index < 4; ++index) {
        page->refreshPicker().activated(index);
        EXPECT_EQ(model.refreshInterval.get(), intervals[index]);
    }
    const char* services[] = {"auto", "amazon", "dyn"};
    // Counting down leaves amazon in the model before the last step, so finding auto afterwards
    // proves that index 0 was written and wasn't just the starting value.
    for (int index = 2; index >= 0; --index) {
        page->echoPicker().activated(index);
        EXPECT_EQ(model.echoService.get(), services[index]);
    }
    page->alertsSwitch().control().click();
    EXPECT_FALSE(model.showAlerts.get());
}

TEST_F(ExternalIPPageViewTest, TheRowsConditionControls) {
    SiteRow& choosing = row(0);
    ASSERT_TRUE(choosing.countries());
    // With no countries chosen the button shows a short prompt and the tooltip a longer one, and
    // blocking stays disabled since there is nothing to compare with.
    EXPECT_EQ(choosing.countries()->text().toStdString(), "Choose…");
    EXPECT_EQ(choosing.countries()->toolTip().toStdString(), "Choose Countries…");
    EXPECT_FALSE(choosing.blocking()->isEnabled());
    choosing.countries()->click();
    EXPECT_EQ(page->state().countriesFor.get(), model.sites.get()[0].id);

    SiteRow& blocked = row(1);
    EXPECT_TRUE(blocked.blocking()->isEnabled());
    EXPECT_TRUE(blocked.blocking()->isChecked());
    // Item 0 is the any kind. DE stays in the rule for a later change back, but the stored
    // blocking is dropped.
    blocked.condition().activated(0);
    EXPECT_EQ(model.sites.get()[1].rule, (CountryRule{Kind::any, {"DE"}}));
    EXPECT_EQ(model.sites.get()[1].close, std::nullopt);
    time.settle();
    // The row is looked up again instead of using the earlier reference, which may not outlive the
    // update.
    EXPECT_EQ(row(1).countries(), nullptr);
}

TEST_F(ExternalIPPageViewTest, ARowShowsTheSitesIconOrTheGlobe) {
    QImage square(32, 32, QImage::Format_ARGB32);
    square.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    square.save(&buffer, "PNG");
    // Counts the globe symbols among all descendants of a row: 1 means the fallback is shown, 0
    // means an icon took its place.
    const auto globes = [&](size_t index) {
        const auto views = row(index).findChildren<QWidget*>();
        return std::count_if(views.begin(), views.end(), [](const QWidget* view) {
            const auto* symbol = dynamic_cast<const SymbolView*>(view);
            return symbol && symbol->symbol() == "globe";
        });
    };
    EXPECT_EQ(globes(0), 1) << "no icon";
    // Icons are keyed by host. The second entry holds plain text, so a row must fall back to the
    // globe when decoding fails and not just when the entry is absent.
    model.siteIcons = {{"example.com", platform::Bytes(png.begin(), png.end())},
                       {"shop.example", platform::Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}}};
    time.settle();
    EXPECT_EQ(globes(0), 0) << "a decoded icon";
    EXPECT_EQ(globes(1), 1) << "bytes that do not decode";
}

TEST_F(ExternalIPPageViewTest, TheMenuCopiesTheAddressAndOpensTheSheets) {
    // Each call fills a fresh menu from the state at that moment. The menu has to be built again
    // once an address is known, because the copy item of the earlier one stays disabled.
    const auto items = [&](size_t index) {
        auto menu = std::make_unique<QMenu>();
        page->list().fillMenu(index, *menu);
        return menu;
    };
    auto menu = items(0);
    ASSERT_EQ(menu->actions().size(), 5);
    EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Copy IP Address");
    EXPECT_FALSE(menu->actions()[0]->isEnabled());
    EXPECT_EQ(menu->actions()[4]->text().toStdString(), "Remove");

    model.addresses = {{model.sites.get()[0].id, AddressState::found({.ip = "192.0.2.7", .country = "DE"})}};
    menu = items(0);
    menu->actions()[0]->trigger();
    EXPECT_EQ(services.copied, std::vector<std::string>{"192.0.2.7"});

    menu->actions()[1]->trigger();
    time.settle();
    auto* naming = dynamic_cast<SiteNameSheetView*>(page->nameSheet());
    ASSERT_TRUE(naming);
    naming->field().setText("  Example ");
    naming->saveButton().click();
    time.settle();
    EXPECT_EQ(model.sites.get()[0].name, "Example");
    EXPECT_EQ(page->nameSheet(), nullptr);

    menu->actions()[3]->trigger();
    time.settle();
    auto* related = dynamic_cast<RelatedNamesSheetView*>(page->relatedSheet());
    ASSERT_TRUE(related);
    related->addField().setText("cdn.example.org");
    // The key goes to the inner line edit, where a user would type. It must add the name without
    // also closing the sheet.
    pressKey(related->addField().field(), Qt::Key_Return);
    time.settle();
    EXPECT_EQ(model.sites.get()[0].related, std::vector<std::string>{"cdn.example.org"});
    EXPECT_TRUE(page->relatedSheet()) << "Return in the field adds and keeps the sheet";
}

TEST_F(ExternalIPPageViewTest, EscapeInThePicker) {
    // Writing the id opens the sheet, the same state that a click on the row's countries button
    // sets.
    page->state().countriesFor = model.sites.get()[1].id;
    time.settle();
    auto* picker = dynamic_cast<CountryPickerView*>(page->countrySheet());
    ASSERT_TRUE(picker);
    picker->search().setText("Germ");
    // A Qt line edit doesn't emit textEdited for setText, so the signal is sent by hand to make
    // the filter run.
    picker->search().textEdited("Germ");
    time.settle();
    auto* germany = picker->rows().findChild<QAbstractButton*>("DE");
    ASSERT_TRUE(germany);
    EXPECT_EQ(picker->rows().findChildren<QAbstractButton*>().size(), 1);
    // DE is already chosen, so the click takes it out and leaves an empty list. The button is
    // found by its object name, the country code.
    germany->click();
    EXPECT_EQ(model.sites.get()[1].rule->countries, std::vector<std::string>{});

    // Escape works in two steps here: the first press empties the search, and only a press with no
    // text left closes the sheet and resets the state.
    pressKey(picker->search(), Qt::Key_Escape);
    time.settle();
    EXPECT_EQ(picker->search().text().toStdString(), "");
    ASSERT_TRUE(page->countrySheet()) << "Escape with text only clears it";
    pressKey(picker->search(), Qt::Key_Escape);
    time.settle();
    EXPECT_EQ(page->countrySheet(), nullptr);
    EXPECT_EQ(page->state().countriesFor.get(), std::nullopt);

    page->state().countriesFor = model.sites.get()[1].id;
    time.settle();
    ASSERT_TRUE(page->countrySheet());
    // Sent to the sheet itself, Escape closes it at once.
    pressKey(*page->countrySheet(), Qt::Key_Escape);
    time.settle();
    EXPECT_EQ(page->state().countriesFor.get(), std::nullopt);
}

// The request is used up: the model's field is empty again afterwards, so asking for the same site
// later counts as a new change.
TEST_F(ExternalIPPageViewTest, ARevealRequestLightsTheRow) {
    const platform::UUID id = model.sites.get()[1].id;
    model.revealSite = id;
    time.settle();
    EXPECT_EQ(model.revealSite.get(), std::nullopt);
    EXPECT_EQ(page->state().lit.get(), ExternalIPTab::Ids{id.uuidString()});
}

TEST(ExternalIPPageNoteTest, TheFirstPlaceholderTakesTheSymbol) {
    EXPECT_EQ(symbolNoteText("Plain <b> text.", 12, QPalette()), "Plain &lt;b&gt; text.");
    const std::string note = symbolNoteText("The %@ button, not %@.", 12, QPalette());
    // Equal first and last positions mean that at most one placeholder is left, and the next check
    // shows that it is the second one.
    EXPECT_EQ(note.find("%@"), note.rfind("%@")) << note;
    EXPECT_TRUE(note.ends_with(", not %@.")) << note;
    EXPECT_TRUE(note.starts_with("The <img src=\"data:image/png;base64,")) << note;
}

}  // namespace
}  // namespace fenwarden::testing
