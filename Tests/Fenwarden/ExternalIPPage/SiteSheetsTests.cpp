/*
 * Covers the sheets for a site's name, related names and countries, as logic without widgets. An
 * id in the tab's state says which site a sheet belongs to; the sheet is made from it, and saving
 * or finishing resets it. The fixture counts all writes to the site list, because an edit that
 * changes nothing, or whose site is gone, must not write.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"
#include "Fenwarden/ExternalIPPage/RelatedNamesSheet.h"

namespace fenwarden::testing {
namespace {

using Kind = CountryRule::Kind;
using Names = std::vector<std::string>;

class SiteSheetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.sites = {Site{.host = "example.com", .related = Names{"example.net"}}};
        // Subscribed after the first assignment, so the counter starts at 0. Equal values are
        // reported too, which makes needless writes visible.
        watch = model.sites.observe([this](const auto&) { ++writes; }, {.removeDuplicates = false});
    }

    const Site& stored() const { return model.sites.get().at(0); }

    // The id has to be set first, as the sheet is created for the site it names; without such a
    // site the result is null.
    std::unique_ptr<RelatedNamesSheet> openRelated() {
        tab.relatedFor = stored().id;
        return tab.relatedNamesSheet();
    }

    UIModel model;
    ExternalIPTab tab{model};
    int writes = 0;
    platform::Subscription watch;
};

TEST_F(SiteSheetsTest, RelatedNamesRefuseInvalidAndListedNames) {
    const auto sheet = openRelated();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "Related Names of example.com");
    const struct {
        const char* typed;
        std::string problem;
    } refused[] = {
        {"", "Invalid site address"},
        {"not a name", "Invalid site address"},
        {"https://EXAMPLE.com/", "example.com is already on the list"},
        {"Example.NET", "example.net is already on the list"},
    };
    // Names are compared after being reduced to a host, so other capitals or a full address still
    // count as listed. The site's own host counts as well as its related names. Refused text stays
    // in the field.
    for (const auto& [typed, problem] : refused) {
        sheet->typeName(typed);
        sheet->add();
        EXPECT_EQ(sheet->problem.get(), problem) << typed;
        EXPECT_EQ(sheet->newName.get(), typed);
    }
    EXPECT_EQ(writes, 0);
    sheet->typeName("cdn.example.org");
    EXPECT_EQ(sheet->problem.get(), std::nullopt) << "typing clears the problem";
    sheet->add();
    EXPECT_EQ(stored().related, (Names{"example.net", "cdn.example.org"}));
    EXPECT_EQ(sheet->newName.get(), "");
    // The open sheet reads the new list from the model and needs no reopening.
    EXPECT_EQ(sheet->names(), (Names{"example.net", "cdn.example.org"}));
}

TEST_F(SiteSheetsTest, RemovingTheLastRelatedNameLeavesNone) {
    const auto sheet = openRelated();
    sheet->remove("example.net");
    // An emptied list is stored as no value, so a site without related names has a single form.
    EXPECT_EQ(stored().related, std::nullopt);
    EXPECT_TRUE(sheet->names().empty());
    sheet->done();
    EXPECT_EQ(tab.relatedFor.get(), std::nullopt);
}

// Names are trimmed, and a blank name or one equal to the host is stored as none. The cases
// alternate so that each of these two follows a real name and has something to clear.
TEST_F(SiteSheetsTest, SavedNames) {
    const struct {
        const char* saved;
        std::optional<std::string> name;
    } cases[] = {
        {"  Example \t", "Example"},
        {"   ", std::nullopt},
        {"Shop", "Shop"},
        {"example.com", std::nullopt},
    };
    for (const auto& [saved, name] : cases) {
        tab.renaming = stored().id;
        tab.saveName(saved);
        EXPECT_EQ(stored().name, name) << saved;
        EXPECT_EQ(tab.renaming.get(), std::nullopt);
    }
    // The last case left no name, so the sheet opens with an empty one and saving it is no change.
    writes = 0;
    tab.renaming = stored().id;
    EXPECT_EQ(tab.nameSheet(), (SiteNameSubject{"example.com", ""}));
    tab.saveName("");
    EXPECT_EQ(writes, 0) << "an unchanged save writes nothing";
}

// Each site starts with blocking on, which doesn't fit the first two rules. Whichever of the three
// edits comes first must drop it there, and keep it for only and except.
TEST_F(SiteSheetsTest, AnEditClearsBlockingWithoutACondition) {
    const struct {
        const char* name;
        std::optional<CountryRule> rule;
        std::optional<bool> close;
    } cases[] = {
        {"no rule", std::nullopt, std::nullopt},
        {"any", CountryRule{Kind::any, {"DE"}}, std::nullopt},
        {"only", CountryRule{Kind::only, {"DE"}}, true},
        {"except", CountryRule{Kind::except, {"DE"}}, true},
    };
    for (const auto& [name, rule, close] : cases) {
        for (const int sheet : {0, 1, 2}) {
            model.sites = {Site{.host = "example.com", .rule = rule, .close = true}};
            const platform::UUID id = stored().id;
            if (sheet == 0) tab.setName("Shop", id);
            if (sheet == 1) tab.setRelated({"example.net"}, id);
            // This edit clears blocking even without a rule, where the countries themselves have
            // no place to be stored.
            if (sheet == 2) tab.setCountries({"DE", "FR"}, id);
            EXPECT_EQ(stored().close, close) << name << " " << sheet;
        }
    }
}

TEST_F(SiteSheetsTest, CountriesAreKeptOnlyWithARule) {
    const platform::UUID id = stored().id;
    // The site has no rule and no blocking to clear, so nothing is left to write.
    tab.setCountries({"DE"}, id);
    EXPECT_EQ(stored().rule, std::nullopt);
    EXPECT_EQ(writes, 0);
    // The id is reused so that the edit below still finds the site. The any kind stores countries
    // although it doesn't use them.
    model.sites = {Site{.id = id, .host = "example.com", .rule = CountryRule{Kind::any, {}}}};
    tab.setCountries({"DE"}, id);
    EXPECT_EQ(stored().rule, (CountryRule{Kind::any, {"DE"}}));
}

// The sheet outlives its site here, as when the site is removed while the sheet is open. It must
// look the site up by id on each use and find nothing, instead of keeping a copy that it could
// write back.
TEST_F(SiteSheetsTest, ASheetOfAGoneSiteIsEmptyAndWritesNothing) {
    const auto sheet = openRelated();
    model.sites = std::vector<Site>{};
    // Emptying the list was itself counted as a write.
    writes = 0;
    EXPECT_TRUE(sheet->names().empty());
    sheet->typeName("cdn.example.org");
    sheet->add();
    sheet->remove("example.net");
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(tab.relatedNamesSheet(), nullptr);
    tab.renaming = platform::UUID::random();
    EXPECT_EQ(tab.nameSheet(), std::nullopt);
    // The sheet is closed although there was nothing to save, so the state doesn't keep pointing
    // to a missing site.
    tab.saveName("Shop");
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(tab.renaming.get(), std::nullopt);
}

}  // namespace
}  // namespace fenwarden::testing
