/*
 * Builds small folders of desktop entries and programs and checks which name, entry and icon an
 * identity leads to. An identity can match an entry by its own name or by a shorter form of it, or
 * reach one through a program file learned from a status or a traffic report. Names, icons and the
 * scan of installed apps are kept between calls. The tests therefore also check when new facts
 * replace an earlier answer, and when the scan is made again.
 */
#include "Fenwarden/Core/AppNames.h"

#include <gtest/gtest.h>

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/ProgramNamesFixture.h"
#include "Fenwarden/Support/AppTestTime.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;
using Found = AppNames::Found;

class AppNamesTest : public testing::ProgramNamesTest {};

// Builds an identity that carries the program's name behind the native prefix, so the name can be
// read from it without any entry.
std::string native(std::string_view name) { return std::string(SecureConnectionApp::nativePrefix) + std::string(name); }

SecureConnectionApp statusProgram(std::string id, std::optional<std::string> path, std::optional<std::string> name) {
    return {std::move(id), SecureConnectionApp::State::allowed, std::nullopt, std::move(path), std::move(name)};
}

TEST_F(AppNamesTest, TheFirstRuleThatAppliesNamesTheProgram) {
    const auto editor = entry(systemApps(), "org.example.Editor", "Name=Editor\nExec=editor %F\n");
    const auto firefox = entry(systemApps(), "firefox-esr", "Name=Firefox ESR\nExec=firefox-esr %u\n");
    const auto dotted = entry(systemApps(), "a.b", "Name=Dotted\n");
    const auto viewerProgram = program("viewer");
    // Exec gives a quoted name without a folder, which has to be resolved to the program file
    // before it can match the path learned below.
    const auto viewer = entry(systemApps(), "image-viewer", "Name=Viewer\nExec=\"viewer\" %U\n");
    const auto mailProgram = program("mailer");
    // TryExec names the mail program while Exec names another, so the match must come from
    // TryExec.
    const auto mail = entry(userApps(), "mail", "Name=Mail\nTryExec=" + mailProgram.string() + "\nExec=other\n");
    // The first two identities match no entry by name and reach one through their paths. The third
    // has a name of its own, yet the entry for org.example.Editor still wins over it.
    AppNames::learnStatusPrograms({statusProgram("com.vendor.viewerd", viewerProgram, std::nullopt),
                                   statusProgram("mail-helper", mailProgram, std::nullopt),
                                   statusProgram("org.example.Editor.Daemon", "/usr/bin/other", "Daemon")});

    // One component naming a file by its absolute path.
    const auto outside = ".." + (systemApps() / "firefox-esr").string();
    struct Case {
        std::string identity;
        Found found;
    };
    // Parts are dropped from the end until an entry fits, so org.example.Editor.Helper.Worker
    // finds org.example.Editor. Empty parts do not count, so a..b finds a.b. A longer word is no
    // match: fenwardenx does not become Fenwarden.
    const std::vector<Case> cases{
        {"/usr/share/editor/bin/editor-helper", {"editor-helper", std::nullopt}},
        {native("Tunnel"), {"Tunnel", std::nullopt}},
        {"org.example.Editor", {"Editor", editor}},
        {"org.example.Editor.Helper", {"Editor", editor}},
        {"org.example.Editor.Helper.Worker", {"Editor", editor}},
        {"org.example.Editor.Daemon", {"Editor", editor}},
        {"firefox-esr", {"Firefox ESR", firefox}},
        {"a..b", {"Dotted", dotted}},
        {"com.vendor.viewerd", {"Viewer", viewer}},
        {"mail-helper", {"Mail", mail}},
        {"net.example.Unknown", {"net.example.Unknown", std::nullopt}},
        {"tech.tavrin.fenwarden", {"Fenwarden", std::nullopt}},
        {"tech.tavrin.fenwarden.filter", {"Fenwarden", std::nullopt}},
        {"tech.tavrin.fenwardenx", {"tech.tavrin.fenwardenx", std::nullopt}},
        {"", {"", std::nullopt}},
        {".", {".", std::nullopt}},
        {"..", {"..", std::nullopt}},
        {outside, {outside, std::nullopt}},
        {std::string(10000, 'x'), {std::string(10000, 'x'), std::nullopt}},
    };
    // The identity is cut to 40 characters in the message, because one case is 10000 long.
    for (const auto& c : cases) EXPECT_EQ(AppNames::lookUp(c.identity), c.found) << c.identity.substr(0, 40);
    const auto own = entry(systemApps(), "fenwarden", "Name=Fenwarden Filter\nExec=fenwarden %U\n");
    // In the table this identity gave the built-in name and no entry. With an entry of its own
    // present, that entry's name and file take over.
    EXPECT_EQ(AppNames::lookUp("tech.tavrin.fenwarden"), (Found{"Fenwarden Filter", own})) << "its installed entry";

    // An absolute path is its own answer, a learned identity gives the reported file, and an
    // unknown one gives nothing.
    EXPECT_EQ(AppNames::path("/usr/bin/tool"), "/usr/bin/tool");
    EXPECT_EQ(AppNames::path("com.vendor.viewerd"), viewerProgram.string());
    EXPECT_EQ(AppNames::path("net.example.Unknown"), std::nullopt);
}

TEST_F(AppNamesTest, ANativeProgramTakesItsReportedNameOnceLearned) {
    const auto identity = native("Tunnel");
    // Asked before learning, so the second answer also shows that the reported name replaces one
    // already given out.
    EXPECT_EQ(AppNames::found(identity).name, "Tunnel");
    EXPECT_TRUE(AppNames::learnStatusPrograms({statusProgram(identity, std::nullopt, "Built-in Tunnel")}));
    EXPECT_EQ(AppNames::found(identity).name, "Built-in Tunnel");
}

TEST_F(AppNamesTest, LearningNewFactsEvictsTheNameAndTheIcon) {
    const auto viewerProgram = program("viewer");
    const auto viewer = entry(systemApps(), "image-viewer", "Name=Viewer\nIcon=image-viewer\nExec=viewer\n");
    const ProgramItem sync{"Sync", "org.vendor.Sync", std::nullopt, std::nullopt};
    EXPECT_EQ(AppNames::found("org.vendor.Sync").app, std::nullopt);
    // Name and icon are both asked for while nothing is known, so the later checks fail if an old
    // answer is kept after learning.
    EXPECT_EQ(sync.icon().kind, ProgramIconSource::Kind::genericApplication);

    const std::vector<SecureConnectionApp> programs{statusProgram("org.vendor.Sync", viewerProgram, std::nullopt),
                                                    statusProgram("org.vendor.Empty", std::nullopt, std::nullopt)};
    EXPECT_TRUE(AppNames::learnStatusPrograms(programs));
    // The result tells whether anything new was learned, so the same report a second time gives
    // false.
    EXPECT_FALSE(AppNames::learnStatusPrograms(programs));
    EXPECT_EQ(AppNames::found("org.vendor.Sync").app, viewer);
    EXPECT_EQ(sync.icon(), (ProgramIconSource{ProgramIconSource::Kind::entryIcon, "image-viewer"}));

    // A report never overwrites known facts, nor names a program already found.
    EXPECT_FALSE(AppNames::learn({{"org.vendor.Sync", {"/usr/bin/elsewhere", std::nullopt}}}));
    entry(systemApps(), "org.example.Editor", "Name=Editor\n");
    EXPECT_FALSE(AppNames::learn({{"org.example.Editor", {viewerProgram.string(), std::nullopt}}}));
    // A report with neither a path nor a name teaches nothing.
    EXPECT_FALSE(AppNames::learn({{"org.vendor.Bare", {}}}));

    const ProgramItem daemon{"viewerd", "org.vendor.viewerd", std::nullopt, std::nullopt};
    EXPECT_EQ(daemon.icon().kind, ProgramIconSource::Kind::genericApplication);
    const std::map<std::string, TrafficReport::ProgramFile> report{
        {"org.vendor.viewerd", {viewerProgram.string(), std::nullopt}}};
    // Traffic reports teach in the same way as status programs: a new file for an unknown identity
    // leads to the entry that runs it.
    EXPECT_TRUE(AppNames::learn(report));
    EXPECT_FALSE(AppNames::learn(report));
    EXPECT_EQ(AppNames::found("org.vendor.viewerd"), (Found{"Viewer", viewer}));
    EXPECT_EQ(daemon.icon().kind, ProgramIconSource::Kind::entryIcon);
    EXPECT_EQ(daemon.url(), viewer);
}

TEST_F(AppNamesTest, TheScanIsReusedForSixtySeconds) {
    testsupport::AppTestTime time;
    entry(userApps(), "first", "Name=First\n");
    ASSERT_EQ(InstalledApps::apps().size(), 1u);

    entry(systemApps(), "second", "Name=Second\n");
    // Has the same file name as the user's entry, which hides it, so three files give two apps.
    entry(systemApps(), "first", "Name=Hidden by the user's own\n");
    time.advance(60);
    // At exactly 60 s the old scan is still used, and half a second later the folders are read
    // again.
    EXPECT_EQ(InstalledApps::apps().size(), 1u);
    time.advance(0.5);
    const auto& apps = InstalledApps::apps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].url, userApps() / "first.desktop");
    EXPECT_EQ(apps[1].url, systemApps() / "second.desktop");
    EXPECT_EQ(apps[1].team, std::nullopt);
    EXPECT_TRUE(apps[1].extensions.empty());
}

TEST_F(AppNamesTest, FaultyEntriesNameNothing) {
    testsupport::AppTestTime time;
    write(systemApps() / "no-group.desktop", "Name=No group\nExec=viewer\n");
    // The link points at itself, so opening it fails although the name exists in the folder.
    fs::create_symlink("loop.desktop", systemApps() / "loop.desktop");
    // These bytes are not valid UTF-8, so the name is unusable. The entry itself still counts, and
    // its file name stands in.
    write(systemApps() / "bad-name.desktop", "[Desktop Entry]\nName=\xff\xfe\nExec=viewer\n");
    program("viewer");

    EXPECT_EQ(AppNames::lookUp("no-group"), (Found{"no-group", std::nullopt}));
    EXPECT_EQ(AppNames::lookUp("loop"), (Found{"loop", std::nullopt}));
    EXPECT_EQ(AppNames::lookUp("bad-name"), (Found{"bad-name", systemApps() / "bad-name.desktop"}));
    const auto& apps = InstalledApps::apps();
    // Only the entry with the bad name is listed: it has a proper group, and its Exec leads to the
    // program made above.
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].program, bin() / "viewer");
}

TEST_F(AppNamesTest, BundleNamesFollowTheLanguage) {
    const auto app =
        entry(systemApps(), "editor", "Name=Editor\nName[de]=Bearbeiter\nName[de_AT]=Editor (AT)\nName[fr]=\n");
    // de_DE has no name of its own and falls back to de, de-AT matches the key de_AT despite the
    // hyphen, and the empty French name gives way to the plain one.
    const std::vector<std::pair<std::string, std::string>> names{
        {"de_DE", "Bearbeiter"}, {"de-AT", "Editor (AT)"}, {"de", "Bearbeiter"}, {"fr", "Editor"}, {"en", "Editor"}};
    for (const auto& [languageCode, name] : names) {
        // The language is set by the reset, which also gives each round a fresh start on the same
        // entry.
        AppNames::resetForTest({{systemApps()}, {}, languageCode});
        EXPECT_EQ(AppNames::bundleName(app), name) << languageCode;
    }
    // An entry that cannot be read is named after its file, without the extension.
    EXPECT_EQ(AppNames::bundleName(systemApps() / "missing.desktop"), "missing");
}

TEST(AppInfoTest, TheHomeFolderIsAnAbsolutePath) {
    EXPECT_TRUE(userHomeFolder().is_absolute());
    // Equal addresses show that both calls return a reference to one kept object and not to a new
    // path each time.
    EXPECT_EQ(&userHomeFolder(), &userHomeFolder());
}

}  // namespace
}  // namespace fenwarden
