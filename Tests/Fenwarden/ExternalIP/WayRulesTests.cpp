/*
 * Covers the choice of the way a site's traffic takes, and when there are rules for it at all. The
 * way follows from the list mode, the lists in the policy, and whether the tunnel is up and routes
 * are split. Rules are built from a filter status, with the policy compiled through a callback,
 * and a cache keeps the compiled policy while its configuration is unchanged.
 */
#include "Fenwarden/ExternalIP/WayRules.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

using fenwarden::FilterConfig;
using fenwarden::FilterStatus;
using fenwarden::Policy;
using fenwarden::SharedSiteList;
using fenwarden::SiteList;
using fenwarden::SplitRoutesReport;
using fenwarden::WayRules;
using Way = fenwarden::WayRules::Way;
using ListMode = fenwarden::Policy::ListMode;

namespace {

// Both lists are always filled, so the list mode alone decides which one counts: "listed.example"
// under allowlist, "tunnelled.example" under blocklist.
Policy policy(std::optional<ListMode> listMode) {
    return Policy(Policy::Mode::enforce, listMode, SharedSiteList(SiteList("listed.example")),
                  SharedSiteList(SiteList("tunnelled.example")), {}, SharedSiteList(), true, true, false, {});
}

FilterStatus enforcing() {
    FilterStatus status;
    status.mode = Policy::Mode::enforce;
    return status;
}

}  // namespace

TEST(SiteWayTest, PathOfEachSite) {
    struct Row {
        bool tunnelUp;
        bool splitRoutes;
        std::optional<ListMode> listMode;
        const char* host;
        Way way;
    };
    // With the tunnel up, the lists matter only when routes are split and a list mode is set.
    // Allowlist then sends listed sites, subdomains included, by the filter and leaves the others
    // as usual; blocklist sends tunnelled sites through the tunnel and the others by the filter.
    // With the tunnel down, sites that depend on it are unavailable: the unlisted ones under
    // allowlist, the tunnelled ones under blocklist.
    const Row rows[] = {
        {true, false, ListMode::blocklist, "tunnelled.example", Way::usual},
        {true, true, std::nullopt, "listed.example", Way::usual},
        {true, true, ListMode::allowlist, "listed.example", Way::byFilter},
        {true, true, ListMode::allowlist, "www.listed.example", Way::byFilter},
        {true, true, ListMode::allowlist, "other.example", Way::usual},
        {true, true, ListMode::blocklist, "tunnelled.example", Way::throughTunnel},
        {true, true, ListMode::blocklist, "other.example", Way::byFilter},
        {false, false, ListMode::allowlist, "other.example", Way::unavailable},
        {false, true, ListMode::blocklist, "tunnelled.example", Way::unavailable},
        {false, false, ListMode::allowlist, "listed.example", Way::byFilter},
        {false, false, ListMode::blocklist, "other.example", Way::usual},
        {false, false, std::nullopt, "other.example", Way::usual},
    };
    for (const Row& row : rows) {
        WayRules rules{policy(row.listMode), row.tunnelUp, row.splitRoutes};
        // A missing list mode prints as -1, which keeps it apart from the values of the enum.
        EXPECT_EQ(rules.way(row.host), row.way)
            << row.host << " tunnelUp " << row.tunnelUp << " split " << row.splitRoutes << " list mode "
            << (row.listMode ? int(*row.listMode) : -1);
    }
}

TEST(SiteWayTest, RulesOnlyFromAnArmedEnforcingStatus) {
    // Counts the compilations, so the test can tell that a status giving no rules doesn't pay for
    // one.
    int compiled = 0;
    auto compile = [&] {
        ++compiled;
        return policy(ListMode::allowlist);
    };
    EXPECT_FALSE(WayRules::from(std::nullopt, compile));

    FilterStatus observing = enforcing();
    observing.mode = Policy::Mode::observe;
    EXPECT_FALSE(WayRules::from(observing, compile));

    FilterStatus disarmed = enforcing();
    disarmed.armed = false;
    EXPECT_FALSE(WayRules::from(disarmed, compile));
    // None of the three rejected statuses, missing, observing or disarmed, reached the callback.
    EXPECT_EQ(compiled, 0);

    FilterStatus armed = enforcing();
    armed.armed = true;
    armed.tunnelUp = true;
    // A report is present but not active, so split routes stay off although the tunnel is up.
    armed.splitRoutes = SplitRoutesReport{};
    auto rules = WayRules::from(armed, compile);
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->tunnelUp);
    EXPECT_FALSE(rules->splitRoutes);

    armed.splitRoutes->active = true;
    // Only an explicit false disarms: with the value unset, the status still gives rules.
    armed.armed.reset();
    rules = WayRules::from(armed, compile);
    ASSERT_TRUE(rules);
    EXPECT_TRUE(rules->splitRoutes);
    // One compilation for each of the two accepted statuses.
    EXPECT_EQ(compiled, 2);
}

TEST(SiteWayTest, PolicyCompiledAgainOnlyForAnotherConfiguration) {
    fenwarden::PolicyCache cache;
    FilterConfig config;
    config.listMode = ListMode::allowlist;
    config.listText = "listed.example";
    // Keeps the address, not a copy, so the next call can be recognised as returning the very same
    // object.
    const Policy* first = &cache.policy(config);
    EXPECT_TRUE(first->list->contains("listed.example"));
    EXPECT_EQ(&cache.policy(config), first);

    // Only the text differs, which is enough to need a new policy; the old site must be gone from
    // it.
    config.listText = "other.example";
    const Policy& changed = cache.policy(config);
    EXPECT_TRUE(changed.list->contains("other.example"));
    EXPECT_FALSE(changed.list->contains("listed.example"));
}
