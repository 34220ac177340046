/*
 * Checks the two steps from route readings to notifications: ipProblems turns the sites and a
 * RouteWatch into a list of problems, and IPNotices compares each list with what it has already
 * posted. The fixture records readings at fixed times and copies the sites' rules into the watch
 * before asking. Readings stay in the watch for the whole test, so later steps build on earlier
 * ones.
 */
#include "Fenwarden/ExternalIP/IPProblems.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Core/CountryNames.h"
#include "Fenwarden/Core/Texts.h"

using fenwarden::CountryRule;
using fenwarden::IPNotices;
using fenwarden::RouteWatch;
using fenwarden::Site;
using IPProblem = fenwarden::UIModel::IPProblem;
using Reading = fenwarden::RouteWatch::Reading;

namespace {

const platform::Date t{800000000};

// The number becomes the last byte of the id. Rules and readings are kept by id, so sites used
// together need different numbers.
Site site(uint8_t number, const char* host, std::optional<CountryRule> rule = std::nullopt, bool close = false) {
    platform::UUID::Bytes bytes{};
    bytes[15] = number;
    Site made{platform::UUID(bytes), host};
    made.rule = std::move(rule);
    made.close = close;
    return made;
}

const CountryRule onlyNL{CountryRule::Kind::only, {"NL"}};

class IPProblemsTest : public testing::Test {
protected:
    void watchRules(const std::vector<Site>& sites) {
        // Only adds or replaces: a site without a rule does not remove one set earlier under its
        // id.
        for (const Site& each : sites)
            if (each.rule) watch.rules[each.id] = *each.rule;
    }
    // Two readings are needed, because a failure is confirmed only by a later one at least 30
    // seconds into the run.
    void failFor(const Site& failing, double seconds) {
        watch.record(failing.id, Reading::failed(), t);
        watch.record(failing.id, Reading::failed(), t.adding(seconds));
    }
    void see(const Site& seen, const char* country) { watch.record(seen.id, Reading::inCountry(country), t); }
    std::vector<IPProblem> problems(const std::vector<Site>& sites, bool online = true) {
        watchRules(sites);
        return fenwarden::ipProblems(sites, watch, online);
    }

    RouteWatch watch;
    Site bank = site(1, "bank.example", onlyNL);
    Site shop = site(2, "shop.example");
};

}  // namespace

TEST_F(IPProblemsTest, NoSitesNoProblemsEvenOffline) {
    EXPECT_TRUE(problems({}).empty());
    EXPECT_TRUE(problems({}, false).empty());
}

TEST_F(IPProblemsTest, OfflineIsTheOnlyProblem) {
    // Germany breaks the bank's rule, yet while offline this must not appear beside the connection
    // problem.
    see(bank, "DE");
    auto list = problems({bank}, false);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (IPProblem{"No internet connection", std::nullopt, std::nullopt, IPProblem::Offline{}, true}));
}

TEST_F(IPProblemsTest, AFailureCountsOnceConfirmed) {
    failFor(shop, 10);
    EXPECT_TRUE(problems({shop}).empty());
    // The run already began at t in the call above, so the reading at t + 30 completes the 30
    // seconds that t + 10 had not.
    failFor(shop, 30);
    auto list = problems({shop});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (IPProblem{"shop.example: check failed", std::nullopt, shop.id, IPProblem::Failed{}, true}));

    // Two sites: both failed is one problem; one fine leaves the other's.
    see(bank, "NL");
    list = problems({shop, bank});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].site, shop.id);
    // Replaces the bank's good reading. With both sites failed, the two entries merge into one
    // that names no site; a single failed site keeps its own entry.
    failFor(bank, 30);
    list = problems({shop, bank});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], (IPProblem{"Couldn't check the sites", "Check your internet connection", std::nullopt,
                                  IPProblem::AllFailed{}, true}));
}

TEST_F(IPProblemsTest, OutsideTheConditionNamesTheCountries) {
    see(bank, "DE");
    auto list = problems({bank});
    ASSERT_EQ(list.size(), 1u);
    // Country names depend on the application's language, so the expected text is built, not
    // written out.
    std::string germany = fenwarden::countryName("DE", fenwarden::appLanguage());
    EXPECT_EQ(list[0], (IPProblem{"bank.example: the condition isn't met",
                                  "Country: " + germany + ". Expected: " + onlyNL.summary(), bank.id,
                                  IPProblem::Outside{"DE", onlyNL}, true}));

    // Sets the rotation directly instead of recording DE, NL, DE. The detail then lists both
    // countries, and the problem carries the codes joined as "DE,NL".
    watch.states[bank.id].rotation = std::vector<std::string>{"DE", "NL"};
    list = problems({bank});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].detail, "Countries: " + fenwarden::countryList("DE,NL") + ". Expected: " + onlyNL.summary() + ".");
    EXPECT_EQ(std::get<IPProblem::Outside>(list[0].kind).country, "DE,NL");

    // A site the daemon blocks on a mismatch shows the problem but does not notify.
    Site closing = site(3, "closing.example", onlyNL, true);
    see(closing, "DE");
    list = problems({closing});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].notifies);
}

TEST_F(IPProblemsTest, NoticesPostOncePerTextAndWithdrawWhenGone) {
    IPNotices notices;
    // A notice is identified by its site's id; problems without a site use the default UUID.
    const std::string bankID = "ip-" + bank.id.uuidString(), globalID = "ip-" + platform::UUID().uuidString();
    IPProblem failed{"bank: check failed", std::nullopt, bank.id, IPProblem::Failed{}, true};
    IPProblem outside{"bank: the condition isn't met", "Country: Germany", bank.id, IPProblem::Outside{}, true};
    IPProblem quiet{"shop: the condition isn't met", "Country: Germany", shop.id, IPProblem::Outside{}, false};
    IPProblem offline{"No internet connection", std::nullopt, std::nullopt, IPProblem::Offline{}, true};
    IPProblem allFailed{"Couldn't check", "Check", std::nullopt, IPProblem::AllFailed{}, true};

    // The quiet problem has notifies set to false, so it posts nothing, and dropping it two steps
    // later withdraws nothing.
    EXPECT_EQ(notices.update({failed, quiet}), (IPNotices::Changes{{{bankID, "bank: check failed", ""}}, {}}));
    EXPECT_EQ(notices.update({failed, quiet}), IPNotices::Changes{}) << "the same text is not posted again";
    // New text for the same site goes out under the same identifier, so nothing is withdrawn.
    EXPECT_EQ(notices.update({outside}),
              (IPNotices::Changes{{{bankID, "bank: the condition isn't met", "Country: Germany"}}, {}}));
    EXPECT_EQ(notices.notified().at(bank.id), "bank: the condition isn't met\nCountry: Germany");

    // The bank's problem is no longer in the list, so its notice is withdrawn in the same update
    // that posts the global one.
    EXPECT_EQ(notices.update({offline}),
              (IPNotices::Changes{{{globalID, "No internet connection", ""}}, {bankID}}));
    EXPECT_EQ(notices.update({allFailed}), (IPNotices::Changes{{{globalID, "Couldn't check", "Check"}}, {}}))
        << "the global problems share one identifier";
    EXPECT_EQ(notices.update({}), (IPNotices::Changes{{}, {globalID}}));

    notices.update({failed, offline});
    auto withdrawn = notices.withdrawAll();
    // The order of the withdrawn identifiers is not part of the contract, so both sides are
    // sorted.
    std::sort(withdrawn.begin(), withdrawn.end());
    std::vector<std::string> expected{bankID, globalID};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(withdrawn, expected);
    EXPECT_TRUE(notices.notified().empty());
    // The first call also forgot what was posted, so there is nothing left to withdraw.
    EXPECT_TRUE(notices.withdrawAll().empty());
}
