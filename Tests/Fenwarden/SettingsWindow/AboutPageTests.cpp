/*
 * Checks the credits, links and version line that AboutTab computes, and the copy and report
 * buttons of the page built on them. The credits come as one text plus links that point into it by
 * start and length, so the tests cut the linked names back out of the text. The button tests swap
 * in RecordingPageServices, which keeps what was copied and counts the reports.
 */
#include "Fenwarden/SettingsWindow/Views/AboutPage.h"

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/Core/ProductSite.h"
#include "Fenwarden/SettingsWindow/AboutTab.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"

namespace fenwarden::testing {
namespace {

// The spaces here are U+00A0, so a search for the name with plain spaces does not match it.
const std::string licence = "GeoLite\u00a0Open\u00a0Data\u00a0License";

// The linked names, in order.
std::vector<std::string> linked(const AboutTab::Credits& credits) {
    // Start and length count bytes, as substr does: "Enthält " is eight characters but nine bytes
    // in UTF-8, so offsets in characters would cut the later names wrongly.
    std::vector<std::string> names;
    for (const auto& link : credits.links) names.push_back(credits.text.substr(link.start, link.length));
    return names;
}

TEST(AboutPageTest, TheLicenceNeverBreaksAndEachNameLinksOnce) {
    const auto credits = AboutTab::credits(AboutTab::creditsKey);
    EXPECT_NE(credits.text.find(licence), std::string::npos);
    EXPECT_EQ(credits.text.find("GeoLite Open Data License"), std::string::npos);
    EXPECT_EQ(linked(credits), (std::vector<std::string>{"MaxMind", "geoip-database", licence}));
    EXPECT_EQ(credits.links.front().start, credits.text.find("MaxMind")) << "the first occurrence";
    for (const auto& link : credits.links) EXPECT_TRUE(link.address.starts_with("https://")) << link.address;
    EXPECT_TRUE(creditsHTML().contains(QStringLiteral("\">MaxMind</a>")));
}

// "Maxmind" differs from "MaxMind" in one letter's case and gets no link. The licence goes in with
// plain spaces and is still linked, by then with U+00A0 in the text.
TEST(AboutPageTest, ANameSpelledOtherwiseStaysPlain) {
    const auto credits =
        AboutTab::credits("Enthält GeoLite-Daten von Maxmind, aus dem Paket geoip-database, GeoLite Open Data License.");
    EXPECT_EQ(linked(credits), (std::vector<std::string>{"geoip-database", licence}));
}

TEST(AboutPageTest, TheLinks) {
    const auto links = AboutTab::links();
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0], (AboutTab::Link{"Website", productSiteURL().text}));
    EXPECT_EQ(links[1].title, "Source Code") << "named for what it is, wherever it is kept";
    EXPECT_EQ(links[2], (AboutTab::Link{"Privacy Policy", productSiteURL().appending("privacy")}));
    EXPECT_EQ(AboutTab::versionLine("1.2", "34"), "Version 1.2 (34)");
}

TEST(AboutPageTest, CopyTwiceReplacesTheClipboardEachTime) {
    BridgeWorld world;
    world.bridge->start();
    RecordingPageServices services;
    AboutPage page(world.bridge->model, services);
    page.copy().click();
    page.copy().click();
    const std::string report = world.bridge->technicalReport(true);
    EXPECT_EQ(services.copied, (std::vector<std::string>{report, report}));
    page.report().click();
    EXPECT_EQ(services.reports, 1);
}

TEST(AboutPageTest, NothingIsCopiedWithoutTheBridge) {
    // Declared before the model and the page, so it is destroyed after them.
    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
    AboutPage page(model, services);
    page.copy().click();
    EXPECT_TRUE(services.copied.empty());
}

}  // namespace
}  // namespace fenwarden::testing
