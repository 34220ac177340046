#include "FilterExtension/Host/FlowHostFactory.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fenwarden::testing
