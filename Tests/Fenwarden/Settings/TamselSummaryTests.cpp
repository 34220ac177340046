/*
 * Checks what TamselSummary::of makes of a set of settings: a transfer holding the mode, the list
 * entries, the lookup switch and a count of programs, or nothing when there is nothing to pass on.
 * Two helpers build the configuration and the programs, and one table runs through the cases. Only
 * the list in force goes into a transfer, and with no mode chosen that is the white list.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Settings/TamselSummary.h"

namespace fenwarden {
namespace {

using Mode = Policy::ListMode;
using State = SecureConnectionApp::State;

FilterConfig config(std::optional<Mode> mode, std::string listText, std::string blockText, bool checkLookups = true) {
    FilterConfig config;
    config.listMode = mode;
    config.listText = std::move(listText);
    config.blockText = std::move(blockText);
    config.checkLookups = checkLookups;
    return config;
}

std::vector<SecureConnectionApp> programs(std::initializer_list<State> states) {
    std::vector<SecureConnectionApp> apps;
    for (const auto state : states) {
        SecureConnectionApp app;
        // The id takes the size before the push, so three states give program.0, program.1 and
        // program.2.
        app.id = "program." + std::to_string(apps.size());
        app.state = state;
        apps.push_back(app);
    }
    return apps;
}

// In the black list case the U+3000 and the tab are trimmed, CR LF and U+2029 both end a line, and
// the # line is dropped, which leaves b.example and d.example. A white list of nothing but
// comments and blanks gives no transfer, even with text in the black list.
TEST(TamselTest, SummaryOfTheSiblingsSettings) {
    struct Case {
        std::string label;
        std::optional<TamselSettings> settings;
        std::optional<TamselTransfer> expected;
    } cases[] = {
        {"no settings", std::nullopt, std::nullopt},
        {"nothing stored", TamselSettings{}, std::nullopt},
        {"white list of comments and blanks, no decided program",
         TamselSettings{config(Mode::allowlist, "# a.example\n \t\n\n", "b.example"), programs({State::proposed})},
         std::nullopt},
        {"black list in force: its list alone",
         TamselSettings{config(Mode::blocklist, "a.example", "\u3000b.example\t\r\n#c.example\u2029d.example", false),
                        {}},
         TamselTransfer{Mode::blocklist, {}, {"b.example", "d.example"}, false, 0}},
        {"white list in force", TamselSettings{config(Mode::allowlist, " a.example \n", "b.example"), {}},
         TamselTransfer{Mode::allowlist, {"a.example"}, {}, true, 0}},
        {"no mode chosen: the white list", TamselSettings{config(std::nullopt, "a.example", "b.example"), {}},
         TamselTransfer{std::nullopt, {"a.example"}, {}, true, 0}},
        {"no configuration, one allowed program", TamselSettings{std::nullopt, programs({State::allowed})},
         TamselTransfer{std::nullopt, {}, {}, true, 1}},
        {"decided programs are counted, proposed ones not",
         TamselSettings{std::nullopt, programs({State::allowed, State::ignored, State::proposed})},
         TamselTransfer{std::nullopt, {}, {}, true, 2}},
    };
    for (const auto& test : cases) EXPECT_EQ(TamselSummary::of(test.settings), test.expected) << test.label;
}

}  // namespace
}  // namespace fenwarden
