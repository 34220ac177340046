/*
 * Checks which location is shown for a program: its own file, unless that file lies inside its
 * application's place, which then stands for it. With neither a file nor a known application there
 * is no location.
 */
#include "Fenwarden/StatisticsPage/Reached.h"

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/ProgramNamesFixture.h"

namespace fenwarden::testing {
namespace {

class ProgramLocationTest : public ProgramNamesTest {};

TEST_F(ProgramLocationTest, TheFileUnlessItLiesInItsApplication) {
    // The entry's own path is the expected place, and a path built below it counts as inside.
    const auto editor = entry(systemApps(), "org.example.Editor", "Name=Editor\n").string();
    const struct {
        const char* name;
        ProgramItem item;
        std::optional<std::string> location;
    } cases[] = {
        {"a tool beside its application", {"Editor", "org.example.Editor", "/usr/libexec/editor-helper"},
         "/usr/libexec/editor-helper"},
        {"a file inside the application's place", {"Editor", "org.example.Editor", editor + "/helper"}, editor},
        {"an application without a file", {"Editor", "org.example.Editor", std::nullopt}, editor},
        {"a file without an application", {"tool", "/opt/tool", "/opt/tool"}, "/opt/tool"},
        {"neither", {"unknown", "org.example.Unknown", std::nullopt}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(stats::programLocation(c.item), c.location) << c.name;
    // The home folder at the front of a path is shortened to a tilde.
    EXPECT_EQ(abbreviatedHome("/home/ann/bin/tool", "/home/ann"), "~/bin/tool");
}

}  // namespace
}  // namespace fenwarden::testing
