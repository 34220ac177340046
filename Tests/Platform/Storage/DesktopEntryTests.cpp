/*
 * Checks the parsing of desktop entry text: the programs it names, its names by language, its icon
 * and whether it is hidden. A text without a [Desktop Entry] group gives no entry, whereas a group
 * with nothing usable gives an entry with empty fields.
 */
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
        {"plain", "[Desktop Entry]\nName=Viewer\nTryExec=viewer\nExec=viewer %U\n", DesktopEntry{.tryExec = "viewer", .execProgram = "viewer", .name = "Viewer"}},
        {"blanks around =", "[Desktop Entry]\r\nExec = /usr/bin/tool --x \r\n", DesktopEntry{.execProgram = "/usr/bin/tool"}},
        {"quoted with escapes", "[Desktop Entry]\nExec=\"/opt/my app/run\\\"s\" -f\n", DesktopEntry{.execProgram = "/opt/my app/run\"s"}},
        {"open quote", "[Desktop Entry]\nExec=\"/opt/run -f\n", DesktopEntry{}},
        {"empty quotes", "[Desktop Entry]\nExec=\"\" x\n", DesktopEntry{}},
        {"empty Exec", "[Desktop Entry]\nExec=\n", DesktopEntry{}},
        {"localised key ignored", "[Desktop Entry]\nExec[de]=other\n", DesktopEntry{}},
        {"other group ignored", "[Desktop Action new]\nExec=other\n[Desktop Entry]\nExec=main\n",
         DesktopEntry{.execProgram = "main"}},
        {"after the group", "[Desktop Entry]\nExec=main\n[Desktop Action x]\nExec=other\nTryExec=o\n",
         DesktopEntry{.execProgram = "main"}},
        {"comments", "# Exec=no\n[Desktop Entry]\n# TryExec=no\nExec=yes\n", DesktopEntry{.execProgram = "yes"}},
        {"no main group", "Exec=viewer\n[Other]\nExec=x\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"escape at the end", "[Desktop Entry]\nExec=\"a\\", DesktopEntry{}},
    };
    // Exec is reduced to its program: "viewer %U" gives "viewer", and a quoted program keeps its
    // blanks and has its escapes resolved, so run\"s becomes run"s. An unclosed or empty quote
    // gives no program, but the entry itself remains.
    for (const auto& row : cases) EXPECT_EQ(DesktopEntry::parse(row.text), row.expected) << row.label;
}

TEST(DesktopEntryTest, NamesAndIconOfTheMainGroup) {
    const auto entry = DesktopEntry::parse(
        "[Desktop Action x]\nName=Action\nIcon=action\n"
        "[Desktop Entry]\nName=First\nName=Editor\nName[de]=Bearbeiter\nName[pt_BR]=Editor BR\n"
        "Name[fr]=\xff\nIcon=\nIcon=/opt/editor/editor.png\n");
    ASSERT_TRUE(entry);
    // Neither the icon of the action group nor the empty Icon line before this one counts.
    EXPECT_EQ(entry->icon, "/opt/editor/editor.png");
    // The encoding and the part after @ are dropped, and a country falls back to its language, so
    // de_DE.UTF-8 finds Name[de]. The reverse does not hold: "pt" does not take Name[pt_BR].
    // French gets the plain name because its own is not valid UTF-8, and of the two plain names
    // the later one wins.
    const std::vector<std::pair<std::string, std::string>> names{
        {"de_DE.UTF-8", "Bearbeiter"}, {"pt-BR", "Editor BR"}, {"pt_BR@euro", "Editor BR"},
        {"pt", "Editor"},              {"fr", "Editor"},        {"", "Editor"},
    };
    for (const auto& [language, name] : names) EXPECT_EQ(entry->nameFor(language), name) << language;
    // An empty Name counts as no name.
    EXPECT_EQ(DesktopEntry::parse("[Desktop Entry]\nName=\n")->nameFor("en"), std::nullopt);
}

TEST(DesktopEntryTest, OnlyHiddenTrueHidesTheEntry) {
    const std::pair<const char*, bool> cases[] = {
        {"[Desktop Entry]\nHidden=true\n", true},
        {"[Desktop Entry]\nHidden = true\n", true},
        {"[Desktop Entry]\nHidden=false\n", false},
        {"[Desktop Entry]\nHidden=True\n", false},
        {"[Desktop Entry]\n", false},
        {"[Desktop Entry]\n[Other]\nHidden=true\n", false},
    };
    // The result is dereferenced unchecked, so each text in the table needs the main group.
    for (const auto& [text, hidden] : cases) EXPECT_EQ(DesktopEntry::parse(text)->hidden, hidden) << text;
}

}  // namespace
