// The one line that says in words what passes: at start, and after every
// change of the configuration, the mode or the programs a white list waits for.

#include <functional>

#include "FilterStateFixture.h"

namespace fenwarden::testing {
namespace {

using State = SecureConnectionApp::State;

// An empty listMode stands for a setup that has not chosen a list yet.
FilterConfig withList(std::optional<Policy::ListMode> listMode) {
    FilterConfig config;
    config.listMode = listMode;
    return config;
}

struct ModeLogCase {
    const char* name;
    // Brings the state into the situation the case starts from; its log lines are thrown away.
    std::function<void(FilterState&)> before;
    // The change whose line the case reads.
    std::function<void(FilterState&)> change;
    const char* line;
};

class ModeLogTest : public FilterStateTest {};

// The same mode gives different lines depending on the list, on whether an allowed program exists
// and on whether off has an interval: 600 s reads as paused, 0 as off.
TEST_F(ModeLogTest, TheLineSaysWhatPasses) {
    // The case lambdas hold these two by reference, which works because the cases are run inside
    // this function.
    const auto allowList = withList(Policy::ListMode::allowlist);
    const auto blockList = withList(Policy::ListMode::blocklist);
    const auto nothing = [](FilterState&) {};
    const ModeLogCase cases[] = {
        {"no list at start", nothing, [](FilterState& state) { state.markRunning(); },
         "no list chosen yet: every connection passes until setup chooses a white or black list"},
        {"no list after a configuration", nothing, [](FilterState& state) { state.apply(withList(std::nullopt)); },
         "no list chosen yet: every connection passes until setup chooses a white or black list"},
        {"white list without a program of the secure connection", nothing,
         [&](FilterState& state) { state.apply(allowList); },
         "white list, waiting for an allowed program of the secure connection: until then unlisted connections pass "
         "too; Always Blocked sites and denied programs are blocked"},
        {"white list once a program is allowed", [&](FilterState& state) { state.apply(allowList); },
         [](FilterState& state) { state.decide("com.vpn", State::allowed); },
         "white list, enforcing: listed sites go directly, every other connection only through the secure "
         "connection; Always Blocked sites and denied programs are blocked"},
        {"white list observing", [&](FilterState& state) { state.apply(allowList); },
         [](FilterState& state) { state.setMode(Policy::Mode::observe, 0); },
         "white list, observing: nothing is blocked; what the list would block is counted"},
        {"black list", nothing, [&](FilterState& state) { state.apply(blockList); },
         "black list, enforcing: listed sites go only through the secure connection; Always Blocked sites and "
         "denied programs are blocked"},
        {"paused", [&](FilterState& state) { state.apply(blockList); },
         [](FilterState& state) { state.setMode(Policy::Mode::off, 600); },
         "paused: every connection passes until the pause ends, then blocking resumes"},
        {"off", [&](FilterState& state) { state.apply(blockList); },
         [](FilterState& state) { state.setMode(Policy::Mode::off, 0); }, "off: every connection passes"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The state goes before its folder is removed, so the next call of state() starts from
        // nothing saved and no case inherits the decisions or lists of the one before.
        dropState();
        std::filesystem::remove_all(folder);
        each.before(state());
        // Cleared between the two steps, so that a line logged while preparing the case cannot
        // pass for the line of the change.
        logs.clear();
        each.change(state());
        EXPECT_TRUE(logs.contains(each.line)) << ::testing::PrintToString(logs.messages());
    }
}

// Moving the clock by the full 600 s ends the pause without a call to setMode, and the line is the
// one a newly applied black list gives.
TEST_F(ModeLogTest, APauseThatEndsSaysBlockingIsBack) {
    state().apply(withList(Policy::ListMode::blocklist));
    state().setMode(Policy::Mode::off, 600);
    logs.clear();
    time.advance(600);
    EXPECT_TRUE(logs.contains("black list, enforcing: listed sites go only through the secure connection; Always "
                              "Blocked sites and denied programs are blocked"))
        << ::testing::PrintToString(logs.messages());
}

}  // namespace
}  // namespace fenwarden::testing
