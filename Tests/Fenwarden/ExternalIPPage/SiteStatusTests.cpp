/*
 * Checks the status shown for a site: title, look, caution mark, flag, tooltip and spoken text. It
 * is worked out on each call from the site's rule and blocking, the address state stored under its
 * id, the reported problems and the watch report. So each case sets all the inputs it depends on,
 * clearing those of the case before, and compares the whole status. The last test covers the step
 * that adds countries seen through the server to a found address.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/ExternalIPPage/ExternalIPTab.h"

namespace fenwarden::testing {
namespace {

using Look = SiteStatus::Look;

// Address and provider are fixed, so the expected tooltips can spell them out. Without a second
// argument the info has one country and no list, which is not the same as a list with one entry.
IPInfo seen(std::string country, std::optional<std::vector<std::string>> countries = std::nullopt) {
    return {.ip = "192.0.2.7", .country = std::move(country), .org = "Example Net", .countries = std::move(countries)};
}

class SiteStatusTest : public ::testing::Test {
protected:
    UIModel model;
    ExternalIPTab tab{model};
    // Only Germany, blocking on mismatch.
    Site site{.host = "example.com", .rule = CountryRule{CountryRule::Kind::only, {"DE"}}, .close = true};
};

// As long as no country is known, the rule isn't compared, so none of these is shown as a warning
// even though the site blocks.
TEST_F(SiteStatusTest, StatesWithoutACountry) {
    // Only a problem of the Failed kind for this very site adds the caution mark. The failed case
    // with one for another site and an offline one for this site therefore stays without it.
    const UIModel::IPProblem failed{.title = "x", .site = site.id, .kind = UIModel::IPProblem::Failed{}};
    const UIModel::IPProblem otherSite{.title = "x", .site = platform::UUID::random(),
                                       .kind = UIModel::IPProblem::Failed{}};
    const UIModel::IPProblem offline{.title = "x", .site = site.id, .kind = UIModel::IPProblem::Offline{}};
    // No entry reads the same as a check in progress. Where there is a help text, as for
    // unavailable, it replaces the title in the tooltip and the spoken text.
    const struct {
        const char* name;
        std::optional<AddressState> state;
        std::vector<UIModel::IPProblem> problems;
        SiteStatus status;
    } cases[] = {
        {"no entry", std::nullopt, {}, {.title = "Checking…", .tooltip = "Checking…", .spoken = "Checking…"}},
        {"checking", AddressState::checking(), {}, {.title = "Checking…", .tooltip = "Checking…", .spoken = "Checking…"}},
        {"failed", AddressState::failed(), {otherSite, offline},
         {.title = "Couldn't check", .tooltip = "Couldn't check", .spoken = "Couldn't check"}},
        {"failed with its problem", AddressState::failed(), {failed},
         {.title = "Couldn't check", .caution = true, .tooltip = "Couldn't check", .spoken = "Couldn't check"}},
        {"unavailable", AddressState::unavailable(), {},
         {.title = "Unavailable",
          .help = "The site is unavailable without a secure connection",
          .tooltip = "The site is unavailable without a secure connection",
          .spoken = "The site is unavailable without a secure connection"}},
        {"closed", AddressState::closed(), {},
         {.title = "Blocked by the filter", .tooltip = "Blocked by the filter", .spoken = "Blocked by the filter"}},
    };
    for (const auto& [name, state, problems, status] : cases) {
        // Starts empty for each case, so no entry really means none and not the state of the
        // previous case.
        std::map<platform::UUID, AddressState> addresses;
        if (state) addresses[site.id] = *state;
        model.addresses = addresses;
        model.ipProblems = problems;
        EXPECT_EQ(tab.siteStatus(site), status) << name;
    }
}

TEST_F(SiteStatusTest, FoundCountries) {
    // For a blocked site the tooltip and the spoken text are the full explanation, and the title
    // just names the countries at fault.
    const auto blocked = [](std::string names, std::string help) {
        const std::string title = "Blocked: " + names;
        return SiteStatus{.title = title, .look = Look::warning, .help = help, .tooltip = help, .spoken = help};
    };
    // Means that the site's country can't be measured through the secure connection. It matters
    // only with blocking on: then even the allowed DE is shown as blocked, while without blocking
    // the site shows as plain Germany.
    const SiteWatchReport::Site unmeasurable{.host = "example.com", .unmeasurable = true};
    // Of FR, IT and DE only France and Italy are named, as DE is allowed. Without blocking a
    // mismatch gets a caution mark and an Expected line instead of a warning. Two countries leave
    // out the flag, and an empty country is unknown, not a mismatch. Tooltip lines are joined by
    // line breaks, spoken ones by commas.
    const struct {
        const char* name;
        IPInfo info;
        std::optional<bool> close;
        std::optional<SiteWatchReport::Site> watched;
        SiteStatus status;
    } cases[] = {
        {"blocked by one country", seen("FR"), true, std::nullopt,
         blocked("France",
                 "The site is blocked: the condition doesn't allow the country of the IP address (France).")},
        {"blocked by several", seen("FR", {{"FR", "IT", "DE"}}), true, std::nullopt,
         blocked("France, Italy",
                 "The site is blocked: the condition doesn't allow some of the countries it sees (France, Italy).")},
        {"blocked and unmeasurable", seen("DE"), true, unmeasurable,
         {.title = "Blocked: country not checked",
          .look = Look::warning,
          .help = "The site is blocked: the IP address lookup service doesn't answer through the secure connection.",
          .tooltip = "The site is blocked: the IP address lookup service doesn't answer through the secure connection.",
          .spoken = "The site is blocked: the IP address lookup service doesn't answer through the secure connection."}},
        {"unmeasurable without blocking", seen("DE"), std::nullopt, unmeasurable,
         {.title = "Germany",
          .look = Look::country,
          .flag = "DE",
          .tooltip = "Germany\nExternal IP address: 192.0.2.7\nExample Net",
          .spoken = "Germany, External IP address: 192.0.2.7, Example Net"}},
        {"mismatch without blocking", seen("FR"), std::nullopt, std::nullopt,
         {.title = "France",
          .look = Look::country,
          .caution = true,
          .flag = "FR",
          .tooltip = "France\nExpected: Germany\nExternal IP address: 192.0.2.7\nExample Net",
          .spoken = "France, Expected: Germany, External IP address: 192.0.2.7, Example Net"}},
        {"several countries", seen("DE", {{"DE", "FR"}}), std::nullopt, std::nullopt,
         {.title = "Germany, France",
          .look = Look::country,
          .caution = true,
          .tooltip = "Germany, France\nExpected: Germany\nThe site sees IP addresses of different countries in turn\n"
                     "External IP address: 192.0.2.7\nExample Net",
          .spoken = "Germany, France, Expected: Germany, The site sees IP addresses of different countries in turn, "
                    "External IP address: 192.0.2.7, Example Net"}},
        {"unknown country", seen(""), true, std::nullopt,
         {.title = "Country unknown",
          .look = Look::unknown,
          .tooltip = "Country unknown\nExternal IP address: 192.0.2.7\nExample Net",
          .spoken = "Country unknown, External IP address: 192.0.2.7, Example Net"}},
    };
    for (const auto& [name, info, close, watched, status] : cases) {
        // The fixture's site is changed in place, so its id stays the same and the address entry
        // below matches.
        site.close = close;
        model.addresses = {{site.id, AddressState::found(info)}};
        // No report clears the field, otherwise the unmeasurable entry would carry over to the
        // next case.
        model.siteWatch = watched ? std::optional(SiteWatchReport{.sites = {*watched}}) : std::nullopt;
        EXPECT_EQ(tab.siteStatus(site), status) << name;
    }
}

TEST_F(SiteStatusTest, ShownInfoTakesTheCountriesSeenThroughTheServer) {
    // Found by host, not by id, which is why a report for another host has no effect.
    const SiteWatchReport::Site through{.host = "example.com", .viaServerCountries = {{"DE", "FR"}}};
    const IPInfo several = seen("DE", {{"DE", "FR"}});
    // The countries are taken only if blocking is on, the info has no list of its own, and its
    // country is among them. IT is not in DE and FR, so that info stays as it is; a list of DE and
    // IT is not replaced or merged.
    const struct {
        const char* name;
        IPInfo info;
        std::optional<bool> close;
        std::optional<SiteWatchReport::Site> watched;
        IPInfo shown;
    } cases[] = {
        {"taken", seen("DE"), true, through, several},
        {"blocking off", seen("DE"), std::nullopt, through, seen("DE")},
        {"country not among them", seen("IT"), true, through, seen("IT")},
        {"countries known already", seen("DE", {{"DE", "IT"}}), true, through, seen("DE", {{"DE", "IT"}})},
        {"no entry for the host", seen("DE"), true, SiteWatchReport::Site{.host = "other.example"}, seen("DE")},
        {"no report", seen("DE"), true, std::nullopt, seen("DE")},
    };
    for (const auto& [name, info, close, watched, shown] : cases) {
        site.close = close;
        model.siteWatch = watched ? std::optional(SiteWatchReport{.sites = {*watched}}) : std::nullopt;
        // Comparing the whole info shows that address, provider and main country are left alone
        // when the list is added.
        EXPECT_EQ(tab.shownInfo(info, site), shown) << name;
    }
}

}  // namespace
}  // namespace fenwarden::testing
