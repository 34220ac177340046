#include "Platform/Storage/DesktopEntry.h"

#include <gtest/gtest.h>

using platform::DesktopEntry;

namespace {

TEST(DesktopEntryTest, ReadsTheProgramsOfTheMainGroupOnly) {
    const struct {
        const char* label;
        const char* text;
        std::optional<DesktopEntry> expected;
    } cases[] = {
        {"plain", "[Desktop Entry]\nName=Viewer\nTryExec=viewer\nExec=viewer %U\n", DesktopEntry{"viewer", "viewer"}},
        {"blanks around =", "[Desktop Entry]\r\nExec = /usr/bin/tool --x \r\n", DesktopEntry{{}, "/usr/bin/tool"}},
        {"quoted with escapes", "[Desktop Entry]\nExec=\"/opt/my app/run\\\"s\" -f\n", DesktopEntry{{}, "/opt/my app/run\"s"}},
        {"open quote", "[Desktop Entry]\nExec=\"/opt/run -f\n", DesktopEntry{}},
        {"empty quotes", "[Desktop Entry]\nExec=\"\" x\n", DesktopEntry{}},
        {"empty Exec", "[Desktop Entry]\nExec=\n", DesktopEntry{}},
        {"localised key ignored", "[Desktop Entry]\nExec[de]=other\n", DesktopEntry{}},
        {"other group ignored", "[Desktop Action new]\nExec=other\n[Desktop Entry]\nExec=main\n",
         DesktopEntry{{}, "main"}},
        {"after the group", "[Desktop Entry]\nExec=main\n[Desktop Action x]\nExec=other\nTryExec=o\n",
         DesktopEntry{{}, "main"}},
        {"comments", "# Exec=no\n[Desktop Entry]\n# TryExec=no\nExec=yes\n", DesktopEntry{{}, "yes"}},
        {"no main group", "Exec=viewer\n[Other]\nExec=x\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"escape at the end", "[Desktop Entry]\nExec=\"a\\", DesktopEntry{}},
    };
    for (const auto& row : cases) EXPECT_EQ(DesktopEntry::parse(row.text), row.expected) << row.label;
}

}  // namespace
