#include "FilterExtension/Host/FlowHostFactory.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden::testing {
namespace {

// Only an enforced white list keeps traffic waiting while the daemon is down;
// a paused filter ("off") and every black list let it pass.
TEST(FlowHostFactory, FailsClosedOnlyWhileAWhiteListIsEnforced) {
    struct Case {
        Policy::Mode mode;
        Policy::ListMode listMode;
        bool closed;
    };
    const Case cases[] = {
        {Policy::Mode::enforce, Policy::ListMode::allowlist, true},
        {Policy::Mode::observe, Policy::ListMode::allowlist, false},
        {Policy::Mode::off, Policy::ListMode::allowlist, false},
        {Policy::Mode::enforce, Policy::ListMode::blocklist, false},
        {Policy::Mode::off, Policy::ListMode::blocklist, false},
    };
    for (const auto& row : cases) {
        Policy policy;
        policy.mode = row.mode;
        policy.listMode = row.listMode;
        EXPECT_EQ(FlowHostFactory::failsClosed(policy), row.closed)
            << static_cast<int>(row.mode) << " " << static_cast<int>(row.listMode);
    }
}

// A late owner is wanted only while Always Blocked programs can refuse a
// flow by its program: in either list mode, also a black list with nothing
// listed, and also while only watching; not while the filter is off or has
// no list mode yet, nor with no such program.
TEST(FlowHostFactory, KeepsLateOwnersOnlyWhileAlwaysBlockedProgramsAreInForce) {
    struct Case {
        const char* label;
        Policy::Mode mode;
        std::optional<Policy::ListMode> listMode;
        std::set<std::string> deniedApps;
        bool keeps;
    };
    const Case cases[] = {
        {"an empty black list", Policy::Mode::enforce, Policy::ListMode::blocklist, {"curl"}, true},
        {"a white list", Policy::Mode::enforce, Policy::ListMode::allowlist, {"curl"}, true},
        {"watching", Policy::Mode::observe, Policy::ListMode::blocklist, {"curl"}, true},
        {"off", Policy::Mode::off, Policy::ListMode::blocklist, {"curl"}, false},
        {"no list mode", Policy::Mode::enforce, std::nullopt, {"curl"}, false},
        {"no Always Blocked program", Policy::Mode::enforce, Policy::ListMode::blocklist, {}, false},
    };
    for (const auto& row : cases) {
        Policy policy;
        policy.mode = row.mode;
        policy.listMode = row.listMode;
        policy.deniedApps = row.deniedApps;
        EXPECT_EQ(FlowHostFactory::keepsLateOwners(policy), row.keeps) << row.label;
    }
}

}  // namespace
}  // namespace fenwarden::testing
