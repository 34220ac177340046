/*
 * Renders the external IP page, its row menu and its sheets in chosen states and saves a picture
 * of each. The model is filled first, then the view is shown, pending work is settled and the
 * picture taken. There are no expectations on the pixels here; the tests just drive the views into
 * every state worth looking at.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QMenu>

#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"
#include "Fenwarden/ExternalIPPage/Views/ExternalIPPage.h"
#include "Fenwarden/ExternalIPPage/Views/SiteSheets.h"
#include "Fenwarden/ListPages/Views/EditableList.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden::testing {
namespace {

using Kind = CountryRule::Kind;

// Address and organisation are the same for every row; only place and countries vary between the
// pictures.
IPInfo exit(std::string country, std::string region, std::optional<std::vector<std::string>> countries = std::nullopt) {
    return {.ip = "192.0.2.7", .country = std::move(country), .org = "Example Networks", .region = std::move(region),
            .countries = std::move(countries)};
}

class ExternalIPPageScreenshots : public ::testing::Test {
protected:
    void show() {
        page = std::make_unique<ExternalIPPage>(model, services);
        // A fixed size keeps the layout, and so the pictures, comparable between runs.
        page->resize(680, 860);
        page->show();
        // Lets queued updates finish, so the picture shows the final state of the page.
        time.settle();
    }

    void TearDown() override {
        // The page uses the model and the services, so it is taken down while they still exist.
        // Settling afterwards lets work it left behind run before they go.
        page.reset();
        time.settle();
    }

    // Five sites in every state a row shows.
    void watchSites() {
        // The rules are chosen to fit the addresses below: DE is allowed for the first site, US is
        // excluded for the second, and FR breaks the NL rule of the last, which also has close
        // set. The third has a rule without countries and the fourth a default one.
        std::vector<Site> sites{
            {.host = "example.com", .rule = CountryRule{Kind::only, {"DE", "FR"}}, .close = true},
            {.host = "shop.example", .name = "The Shop", .rule = CountryRule{Kind::except, {"US"}}},
            {.host = "news.example.org", .rule = CountryRule{Kind::only, {}}},
            {.host = "video.example.net", .rule = CountryRule{}},
            {.host = "mail.example", .rule = CountryRule{Kind::only, {"NL"}}, .close = true},
        };
        model.sites = sites;
        // Addresses are matched to sites by id, not by position, so the ids come from the same
        // objects that went into the model.
        model.addresses = {
            {sites[0].id, AddressState::found(exit("DE", "Hesse"))},
            {sites[1].id, AddressState::found(exit("US", "California"))},
            {sites[2].id, AddressState::checking()},
            {sites[3].id, AddressState::found(exit("NL", "North Holland", {{"NL", "SE"}}))},
            {sites[4].id, AddressState::found(exit("FR", "Île-de-France"))},
        };
    }

    // Declared first and so destroyed last, after the page and the model.
    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
    std::unique_ptr<ExternalIPPage> page;
};

TEST_F(ExternalIPPageScreenshots, Page) {
    show();
    testsupport::saveScreenshots(*page, "external-ip", "empty");
    // Removes the empty page before the sites are filled in; show() then builds a new one from the
    // full model.
    page.reset();

    watchSites();
    show();
    testsupport::saveScreenshots(*page, "external-ip", "sites");
    // Changed while the page is on screen, so this picture also depends on the page following the
    // model. The settling below is what brings the change into view.
    model.sitesUnwatchable = true;
    time.settle();
    testsupport::saveScreenshots(*page, "external-ip", "unwatchable");
    page.reset();

    const auto& sites = model.sites.get();
    model.sitesUnwatchable = false;
    // Replaces the whole map for the same five sites with the states not pictured yet, among them
    // a found address with neither country nor region.
    model.addresses = {
        {sites[0].id, AddressState::failed()},
        {sites[1].id, AddressState::unavailable()},
        {sites[2].id, AddressState::closed()},
        {sites[3].id, AddressState::found(exit("", ""))},
        {sites[4].id, AddressState::found(exit("FR", "Île-de-France", {{"FR", "IT"}}))},
    };
    // Only the first site, the failed one, gets a problem, so the picture shows rows with and
    // without one.
    model.ipProblems = {{.title = "x", .site = sites[0].id, .kind = UIModel::IPProblem::Failed{}}};
    show();
    testsupport::saveScreenshots(*page, "external-ip", "statuses");

    QMenu menu;
    page->list().fillMenu(0, menu);
    // The menu is never opened, so it has to be given its size by hand before it can be drawn.
    menu.adjustSize();
    testsupport::saveScreenshots(menu, "external-ip", "menu");
}

TEST_F(ExternalIPPageScreenshots, Sheets) {
    watchSites();
    ExternalIPTab tab(model);
    {
        SiteNameSheetView sheet(SiteNameSubject{"example.com", ""}, [](const std::string&) {});
        sheet.show();
        time.settle();
        testsupport::saveScreenshots(sheet, "site-name", "empty");
    }
    const platform::UUID id = model.sites.get()[0].id;
    for (const auto& [state, related] :
         {std::pair{"empty", std::vector<std::string>{}},
          std::pair{"list", std::vector<std::string>{"cdn.example.net", "static.example-content.org",
                                                     "a-very-long-related-name.images.example-content-delivery.com"}}}) {
        // The names are stored and the site chosen before the sheet is built, since the sheet is
        // made from the tab's state.
        tab.setRelated(related, id);
        tab.relatedFor = id;
        RelatedNamesSheetView sheet(tab.relatedNamesSheet(), model);
        sheet.show();
        time.settle();
        testsupport::saveScreenshots(sheet, "related-names", state);
        // Compared as a string, because comparing two char pointers would compare addresses and
        // not text.
        if (std::string(state) == "list") {
            // This is the host of the very site the names belong to, which brings up the problem
            // message of the sheet.
            sheet.state().typeName("example.com");
            sheet.state().add();
            time.settle();
            testsupport::saveScreenshots(sheet, "related-names", "problem");
        }
    }
    // The tab only has a picker to hand out once a site is chosen.
    tab.countriesFor = id;
    CountryPickerView picker(tab.countryPicker(), model);
    picker.show();
    time.settle();
    testsupport::saveScreenshots(picker, "country-picker", "all");
    // Set on the state behind the view and not typed into a field; the list follows after
    // settling.
    picker.state().search = "fr";
    time.settle();
    testsupport::saveScreenshots(picker, "country-picker", "search");
}

}  // namespace
}  // namespace fenwarden::testing
