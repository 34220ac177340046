/*
 * Checks the table of settings pages one row at a time: each row holds a page's raw text, its
 * title in both list modes, its symbol and its group, and the row's position is the page's place
 * in the sidebar. The second test covers the way back from text to page, where anything but the
 * exact raw value gives no page.
 */
#include "Fenwarden/Core/SettingsPage.h"

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

using Mode = Policy::ListMode;
using Group = SettingsPageGroup;

TEST(SettingsPageTest, TitlesSymbolsAndGroupsInSidebarOrder) {
    struct Row {
        SettingsPage page;
        // The white column is the title expected in allowlist mode and the black one that in
        // blocklist mode; only the list page has two different titles.
        std::string_view raw, white, black, symbol;
        Group group;
    };
    const std::vector<Row> rows{
        {SettingsPage::filter, "filter", "Filter", "Filter", "line.3.horizontal.decrease.circle", Group::settings},
        {SettingsPage::list, "list", "White List", "Black List", "list.bullet", Group::settings},
        {SettingsPage::closed, "closed", "Always Blocked", "Always Blocked", "nosign", Group::settings},
        {SettingsPage::secureConnection, "secureConnection", "Secure Connection", "Secure Connection", "lock.shield",
         Group::settings},
        {SettingsPage::externalIP, "externalIP", "External IP Address", "External IP Address", "globe", Group::settings},
        {SettingsPage::blocked, "blocked", "Blocked Connections", "Blocked Connections", "hand.raised", Group::logs},
        {SettingsPage::connections, "connections", "Current Connections", "Current Connections",
         "arrow.left.arrow.right", Group::logs},
        {SettingsPage::statistics, "statistics", "Statistics", "Statistics", "chart.bar", Group::logs},
        {SettingsPage::general, "general", "General", "General", "gearshape", Group::program},
        {SettingsPage::about, "about", "About", "About", "info.circle", Group::program},
    };
    // This must stop the test on a mismatch, because the loop uses one index for both sequences
    // and a shorter page list would be read past its end.
    ASSERT_EQ(rows.size(), allSettingsPages.size());
    for (size_t index = 0; index < rows.size(); ++index) {
        const Row& row = rows[index];
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(allSettingsPages[index], row.page) << "sidebar order";
        EXPECT_EQ(toString(row.page), row.raw);
        EXPECT_EQ(settingsPageFromString(row.raw), row.page);
        EXPECT_EQ(title(row.page, Mode::allowlist), row.white);
        EXPECT_EQ(title(row.page, Mode::blocklist), row.black);
        EXPECT_EQ(symbol(row.page), row.symbol);
        EXPECT_EQ(group(row.page), row.group);
    }
}

TEST(SettingsPageTest, OnlyTheExactRawValueNamesAPage) {
    // These are near misses: a wrong capital, nothing, a trailing space, a lost capital inside the
    // word, and the name of a group instead of a page.
    for (const std::string_view text : {"Filter", "", "filter ", "externalip", "settings"}) {
        EXPECT_EQ(settingsPageFromString(text), std::nullopt) << text;
    }
    EXPECT_EQ(settingsPageFromString("externalIP"), SettingsPage::externalIP);
}

}  // namespace
}  // namespace fenwarden
