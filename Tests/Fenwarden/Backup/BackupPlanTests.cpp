/*
 * Checks the calculation that turns a backup, a way of importing and the device's current state
 * into a plan: the resulting settings, the answers to add, and the lines that tell the user what
 * will happen. Nothing is applied here; every test builds a plan and reads its fields. The lines
 * are compared whole and in order, with anything that loosens the filter before the totals, and
 * entries left out or still to be downloaded after them. Small builders supply neutral values, so
 * that a test spells out just what it varies.
 */
#include "Fenwarden/Backup/BackupPlan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Core/ProgramNamesFixture.h"
#include "Fenwarden/Settings/SettingsFixture.h"

namespace fenwarden::testing {
namespace {

using Snapshot = FilterSettings::Snapshot;
using Lines = std::vector<std::string>;
using Way = BackupPlan::Way;
using State = SecureConnectionApp::State;
using Policy::ListMode::allowlist, Policy::ListMode::blocklist;

// Both preferences whose loss is reported, notifications and the update check, are on. Files and
// the device share this value by default, so preferences add no line until a test changes one
// side.
const SettingsBackup::Preferences allOn{true, "", true, false, std::nullopt};

// Wraps the filter settings in a backup whose other parts are neutral: no sites, no answers, and
// the same preferences that plan() assumes for the device.
SettingsBackup fileOf(Snapshot settings) {
    SettingsBackup backup;
    backup.settings = std::move(settings);
    backup.externalIP = {{}, 300, "auto", true};
    backup.preferences = allOn;
    return backup;
}

// The lists are empty and the switches keep their defaults: checkRoutes and checkLookups on,
// splitRoutes off. WeakeningsInOrder relies on these defaults for its device.
Snapshot inMode(Policy::ListMode mode) {
    Snapshot snapshot;
    snapshot.listMode = mode;
    return snapshot;
}

// A closed link belongs to «Always Blocked», which applies in either mode. That is why a merge
// takes it even from a file of the other mode.
ListLink link(std::string url, Policy::ListMode mode = allowlist, bool closed = false) {
    return testsupport::makeLink(std::move(url), mode, closed);
}

// Without a team the program has no known developer, which AnswersByStateAndTeam treats as
// different from any team and also from another missing one.
SecureConnectionApp app(std::string id, State state, std::optional<std::string> team = std::nullopt) {
    return {std::move(id), state, std::move(team), std::nullopt, std::nullopt};
}

Site site(std::string host) { return Site{.host = std::move(host)}; }

const std::string whiteEmpty = "White List after the import. Addresses: 0. Subscriptions: 0.";
const std::string blackEmpty = "Black List after the import. Addresses: 0. Subscriptions: 0.";
const std::string toBlack =
    "The filter will switch to the black list. Direct connections will be allowed to all addresses not on it.";

// Program names and installed applications come from folders of the test's own.
class BackupPlanTest : public ProgramNamesTest {
protected:
    // Takes the file, way and current settings first and gives the rest defaults, in another order
    // than the constructor. No apps is also what an unreachable daemon looks like, and preferences
    // of std::nullopt mean that the device's own aren't known.
    BackupPlan plan(const SettingsBackup& file, Way way, const Snapshot& current, std::vector<SecureConnectionApp> apps = {},
                    std::vector<Site> sites = {}, std::optional<SettingsBackup::Preferences> preferences = allOn,
                    std::vector<std::string> unknown = {}) {
        return BackupPlan(file, unknown, way, current, sites, apps, preferences);
    }
};

// The total for the active list appears even when it is 0, while «Always Blocked» is left out when
// it is empty.
TEST_F(BackupPlanTest, EmptyListsAndSwitchesOfMode) {
    for (const Way way : {Way::merge, Way::replace}) {
        const auto empty = plan(fileOf(inMode(allowlist)), way, inMode(allowlist));
        EXPECT_EQ(empty.lines, Lines{whiteEmpty});
        EXPECT_FALSE(empty.weakens);
    }
    // A change to the black list opens direct connections, so its line comes first and the plan
    // weakens. The change back to the white list is stricter, and its line follows the total.
    const auto toBlackList = plan(fileOf(inMode(blocklist)), Way::replace, inMode(allowlist));
    EXPECT_EQ(toBlackList.lines, (Lines{toBlack, blackEmpty}));
    EXPECT_TRUE(toBlackList.weakens);
    const auto toWhiteList = plan(fileOf(inMode(allowlist)), Way::replace, inMode(blocklist));
    EXPECT_EQ(toWhiteList.lines, (Lines{whiteEmpty, "The filter will switch to the white list."}));
    EXPECT_FALSE(toWhiteList.weakens);
    // Merging keeps the mode.
    const auto merged = plan(fileOf(inMode(blocklist)), Way::merge, inMode(allowlist));
    EXPECT_EQ(merged.lines, Lines{whiteEmpty});
    EXPECT_EQ(merged.settings.listMode, allowlist);
}

// The device uses the white list and the file the black list. The file's active list and its open
// subscription can't be added to a white list without turning their meaning round, and its
// inactive own list is ignored. The «Always Blocked» part is taken in full: one address, one
// program, one subscription.
TEST_F(BackupPlanTest, MergeOfTheOtherMode) {
    Snapshot file = inMode(blocklist);
    file.blockList = {"b.example"};
    file.ownList = {"inactive.example"};
    file.closedList = {"c.example"};
    file.deniedApps = {"/nonexistent/x"};
    file.links = {link("https://lists.example/black.txt", blocklist), link("https://lists.example/closed.txt", blocklist, true)};
    Snapshot current = inMode(allowlist);
    current.ownList = {"a.example"};

    const auto merged = plan(fileOf(file), Way::merge, current);
    EXPECT_EQ(merged.settings.ownList, (std::vector<std::string>{"a.example"}));
    EXPECT_EQ(merged.settings.closedList, (std::vector<std::string>{"c.example"}));
    EXPECT_EQ(merged.settings.deniedApps, (std::vector<std::string>{"/nonexistent/x"}));
    ASSERT_EQ(merged.settings.links.size(), 1u);
    EXPECT_EQ(merged.settings.links[0].url, "https://lists.example/closed.txt");
    // A merged subscription gets a new id instead of the file's, in contrast to a replace.
    EXPECT_NE(merged.settings.links[0].id, file.links[1].id);
    EXPECT_EQ(merged.lines, (Lines{
                                "White List after the import. Addresses: 1. Subscriptions: 0.",
                                "The «Always Blocked» section after the import. Addresses: 1. Programs: 1. Subscriptions: 1.",
                                "The file's list is of the other mode and won't be added. Merging doesn't change the mode.",
                                "Programs that aren't on this device: x. Their internet access will be blocked once they are installed.",
                                "Subscriptions that will be downloaded: lists.example/closed.txt.",
                            }));
    EXPECT_FALSE(merged.weakens);

    // Without a list or subscription of that mode there is nothing to tell.
    Snapshot closedOnly = inMode(blocklist);
    // The file is still of the other mode, but it has nothing in its active list. The notice about
    // the mode would then refer to nothing, so just the two totals remain.
    closedOnly.closedList = {"c.example"};
    const auto quiet = plan(fileOf(closedOnly), Way::merge, current);
    EXPECT_EQ(quiet.lines[1], "The «Always Blocked» section after the import. Addresses: 1. Programs: 0. Subscriptions: 0.");
    EXPECT_EQ(quiet.lines.size(), 2u);
}

TEST_F(BackupPlanTest, EntriesInNormalFormOnceAndInvalidWordsCounted) {
    Snapshot file = inMode(allowlist);
    file.ownList = {"Example.com", "example.com", "not a site!", "www.example.org", "www.example.org"};
    file.blockList = {"not counted: the inactive list is emptied first"};
    file.closedList = {"ads.example", "???"};
    Snapshot current = inMode(allowlist);
    current.ownList = {"example.com"};

    const auto replaced = plan(fileOf(file), Way::replace, current);
    EXPECT_EQ(replaced.settings.ownList, (std::vector<std::string>{"example.com", "www.example.org"}));
    EXPECT_TRUE(replaced.settings.blockList.empty());
    EXPECT_EQ(replaced.settings.closedList, (std::vector<std::string>{"ads.example"}));
    const auto merged = plan(fileOf(file), Way::merge, current);
    EXPECT_EQ(merged.settings.ownList, (std::vector<std::string>{"example.com", "www.example.org"}));
    EXPECT_EQ(merged.lines, (Lines{
                                "White List after the import. Addresses: 2. Subscriptions: 0.",
                                "The «Always Blocked» section after the import. Addresses: 1. Programs: 0. Subscriptions: 0.",
                                "Entries that aren't sites or addresses won't be added: 2.",
                            }));
}

// Denying the secure connection's own programs, or this one, would cut off the connection or the
// filter. An id is protected if it equals a protected one or continues it after a dot:
// "org.example.VPN.agent" is covered, but the last id in the list, which merely goes on with an
// "x", is not. Programs with state allowed or proposed count as protected, ignored ones don't.
TEST_F(BackupPlanTest, ProtectedProgramsAreNeverDenied) {
    Snapshot file = inMode(allowlist);
    file.deniedApps = {"tech.tavrin.fenwarden", "tech.tavrin.fenwarden.helper", "/nonexistent/tool",
                       "org.example.VPN",       "org.example.VPN.agent",        "org.example.New",
                       "org.example.Ignored",   "tech.tavrin.fenwardenx"};
    // The rules for launched programs are filtered in the same way. Each of the two parts holds
    // one protected id and the tool, and just the tool remains.
    file.launched = {{"org.example.VPN", "/nonexistent/tool"}, {{"org.example.New", {"x"}}, {"/nonexistent/tool", {"y"}}}};
    const std::vector<SecureConnectionApp> apps{app("org.example.VPN", State::allowed), app("org.example.New", State::proposed),
                                                app("org.example.Ignored", State::ignored)};
    for (const Way way : {Way::merge, Way::replace}) {
        const auto planned = plan(fileOf(file), way, inMode(allowlist), apps);
        EXPECT_EQ(planned.settings.deniedApps,
                  (std::vector<std::string>{"/nonexistent/tool", "org.example.Ignored", "tech.tavrin.fenwardenx"}));
        EXPECT_EQ(planned.settings.launched.denied, (std::vector<std::string>{"/nonexistent/tool"}));
        EXPECT_EQ(planned.settings.launched.deniedExcept.size(), 1u);
        EXPECT_EQ(planned.lines[2],
                  "Programs that aren't on this device: tool, org.example.Ignored, tech.tavrin.fenwardenx. Their internet "
                  "access will be blocked once they are installed.");
        // The program and its helper share one name, which is given once, so five refused ids make
        // four names.
        EXPECT_EQ(planned.lines[3],
                  "Internet access can't be blocked for the programs of the secure connection or for Fenwarden: "
                  "Fenwarden, org.example.VPN, org.example.VPN.agent, org.example.New.");
    }
}

// An answer from the file is added only if the program is still waiting for one here and the teams
// match. An answer already given on this device wins over the file's.
TEST_F(BackupPlanTest, AnswersByStateAndTeam) {
    // "org.example.A" is listed twice, once proposed and once allowed. The proposed entry is
    // enough for the file's answer to be added.
    const std::vector<SecureConnectionApp> apps{
        app("org.example.A", State::proposed, "T"), app("org.example.B", State::proposed, "T"),
        app("org.example.C", State::proposed),      app("org.example.D", State::allowed, "T"),
        app("org.example.E", State::ignored),       app("org.example.A", State::allowed, "T"),
    };
    // The rows go into one file together, so the names also show how repeats are handled: B and C
    // each occur twice, but every line names them once at most.
    struct Row {
        SettingsBackup::Answer answer;
        const char* outcome;
    } rows[] = {
        {{"org.example.A", "T", State::allowed}, "added"},
        {{"org.example.B", "U", State::ignored}, "other team"},
        {{"org.example.C", std::nullopt, State::allowed}, "other team: neither has a team"},
        {{"org.example.B", std::nullopt, State::allowed}, "other team: the file has none"},
        {{"org.example.D", std::nullopt, State::allowed}, "same answer: nothing"},
        {{"org.example.E", "T", State::allowed}, "differs"},
        {{"org.example.G", "T", State::allowed}, "missing"},
        {{"org.example.H", "T", State::proposed}, "no answer in the file: skipped"},
        {{"org.example.C", std::nullopt, State::proposed}, "no answer in the file: skipped"},
    };
    SettingsBackup file = fileOf(inMode(allowlist));
    for (const auto& row : rows) file.secureConnectionApps.push_back(row.answer);

    // The way makes no difference to answers: even a replace doesn't overwrite those given on this
    // device.
    for (const Way way : {Way::merge, Way::replace}) {
        const auto planned = plan(file, way, inMode(allowlist), apps);
        EXPECT_EQ(planned.answers, (std::vector<BackupPlan::Answer>{{"org.example.A", State::allowed}}));
        EXPECT_EQ(planned.lines, (Lines{
                                     whiteEmpty,
                                     "Answers about programs of the secure connection will be added: org.example.A.",
                                     "The answers given on this computer stay for: org.example.E. In the file they are different.",
                                     "Answers in the file about programs signed by another developer here won't be added: "
                                     "org.example.B, org.example.C.",
                                     "Answers about programs Fenwarden hasn't found on this computer won't be added: org.example.G.",
                                 }));
    }
    // Without the daemon's list, every answer is about a program not found.
    const auto unreachable = plan(file, Way::merge, inMode(allowlist));
    // With no list to compare with, even D, whose answer was the same, counts as not found. H
    // stays out because the file itself has no answer for it.
    EXPECT_TRUE(unreachable.answers.empty());
    EXPECT_EQ(unreachable.lines.back(),
              "Answers about programs Fenwarden hasn't found on this computer won't be added: org.example.A, "
              "org.example.B, org.example.C, org.example.D, org.example.E, org.example.G.");
}

// Hosts are compared without regard to case. The device's "NEWS.example" keeps its spelling and
// the file's "news.example" is skipped.
TEST_F(BackupPlanTest, WatchedSites) {
    SettingsBackup file = fileOf(inMode(allowlist));
    file.externalIP.sites = {site("news.example"), site("Other.example"), site("other.example")};
    const std::vector<Site> current{site("NEWS.example")};

    const auto merged = plan(file, Way::merge, inMode(allowlist), {}, current);
    // The file's sites are compared with those already watched, not with one another:
    // "Other.example" and "other.example" both come in, so 1 + 2 = 3.
    ASSERT_EQ(merged.sites.size(), 3u);
    EXPECT_EQ(merged.sites[0], current[0]);
    EXPECT_EQ(merged.sites[1], file.externalIP.sites[1]);
    EXPECT_EQ(merged.lines.back(), "Sites of the External IP Address tab added: 2.");
    // An empty value means that a merge leaves the device's external-IP settings and preferences
    // as they are; the watched sites are carried separately.
    EXPECT_EQ(merged.externalIP, std::nullopt);
    EXPECT_EQ(merged.preferences, std::nullopt);

    // The only site is already watched, so a merge has nothing to report. A replace takes the
    // file's list with its spelling and doesn't report it either.
    file.externalIP.sites = {site("news.EXAMPLE")};
    EXPECT_EQ(plan(file, Way::merge, inMode(allowlist), {}, current).lines, Lines{whiteEmpty});
    const auto replaced = plan(file, Way::replace, inMode(allowlist), {}, current);
    EXPECT_EQ(replaced.sites, file.externalIP.sites);
    EXPECT_EQ(replaced.externalIP, file.externalIP);
    EXPECT_EQ(replaced.preferences, file.preferences);
    EXPECT_EQ(replaced.lines, Lines{whiteEmpty});
}

// Two subscriptions are the same when both the address and the closed flag match. So the open
// a.txt is already here, while the closed a.txt is new.
TEST_F(BackupPlanTest, SubscriptionsNewSameAndInsecure) {
    Snapshot current = inMode(allowlist);
    current.links = {link("https://lists.example/a.txt")};
    Snapshot file = inMode(allowlist);
    // The last four addresses show what is refused: plain http, a file address and an https
    // address without a host. The http address occurs twice, open and closed, but is named once.
    file.links = {link("https://lists.example/a.txt"), link("https://lists.example/a.txt", allowlist, true),
                  link("https://lists.example/new.txt"), link("http://insecure.example/list.txt"),
                  link("file:///etc/passwd", allowlist, true), link("https://"),
                  link("http://insecure.example/list.txt", allowlist, true)};

    const auto merged = plan(fileOf(file), Way::merge, current);
    // The device's own link comes first with its id unchanged, then the new ones in the order of
    // the file.
    ASSERT_EQ(merged.settings.links.size(), 3u);
    EXPECT_EQ(merged.settings.links[0], current.links[0]);
    EXPECT_TRUE(merged.settings.links[1].closed);
    EXPECT_EQ(merged.settings.links[2].url, "https://lists.example/new.txt");
    EXPECT_TRUE(merged.weakens);
    // A new white-list subscription lets more addresses through, so it is named in the opening
    // line and not again among the downloads. Accepted addresses are shown without their scheme;
    // refused ones are shown in full, as the scheme is the reason.
    EXPECT_EQ(merged.lines, (Lines{
                                "Subscriptions will be added to the white list: lists.example/new.txt. Direct "
                                "connections to their addresses will be allowed.",
                                "White List after the import. Addresses: 0. Subscriptions: 2.",
                                "The «Always Blocked» section after the import. Addresses: 0. Programs: 0. Subscriptions: 1.",
                                "Subscriptions without a secure (https) address won't be added: "
                                "http://insecure.example/list.txt, file:///etc/passwd, https://.",
                                "Subscriptions that will be downloaded: lists.example/a.txt.",
                            }));

    // Replacing keeps the file's ids; a black-list subscription is no weakening.
    Snapshot black = inMode(blocklist);
    black.links = {link("https://lists.example/a.txt", blocklist)};
    const auto replaced = plan(fileOf(black), Way::replace, inMode(blocklist));
    EXPECT_EQ(replaced.settings.links, black.links);
    EXPECT_EQ(replaced.lines, (Lines{"Black List after the import. Addresses: 0. Subscriptions: 1.",
                                     "Subscriptions that will be downloaded: lists.example/a.txt."}));
}

// Every kind of loosening at once, to fix the order: switches, removed addresses, programs that
// regain access, preferences, and then the totals.
TEST_F(BackupPlanTest, WeakeningsInOrder) {
    Snapshot current = inMode(blocklist);
    // The repeats show what is counted once. The removed "b.example" counts as 1, but the program
    // q is named twice, and the file's double p gives "Programs: 2" although the line about
    // missing programs names p once.
    current.blockList = {"a.example", "b.example", "b.example"};
    current.closedList = {"c.example"};
    current.deniedApps = {"/nonexistent/p", "/nonexistent/q", "/nonexistent/q"};
    Snapshot file = inMode(blocklist);
    file.checkRoutes = false;
    file.checkLookups = false;
    file.splitRoutes = true;
    file.blockList = {"a.example"};
    file.deniedApps = {"/nonexistent/p", "/nonexistent/p"};
    SettingsBackup backup = fileOf(file);
    backup.preferences.notifications = false;
    backup.preferences.checkUpdates = false;

    const auto replaced = plan(backup, Way::replace, current);
    EXPECT_TRUE(replaced.weakens);
    EXPECT_EQ(replaced.lines, (Lines{
                                  "«Check the routes of the secure connection» will be turned off.",
                                  "«Filter DNS queries» will be turned off.",
                                  "«Split routing» will be turned on.",
                                  "Addresses that will be removed from the black list: 1.",
                                  "Addresses that will be removed from «Always Blocked»: 1.",
                                  "Programs that will get internet access: q, q.",
                                  "«Show Notifications» will be turned off.",
                                  "«Check for updates automatically» will be turned off.",
                                  "Black List after the import. Addresses: 1. Subscriptions: 0.",
                                  "The «Always Blocked» section after the import. Addresses: 0. Programs: 2. Subscriptions: 0.",
                                  "Programs that aren't on this device: p. Their internet access will be blocked once they are installed.",
                              }));
    // Preferences that are off now, or unknown, weaken nothing or everything.
    SettingsBackup::Preferences off = allOn;
    off.notifications = false;
    off.checkUpdates = false;
    // A preference that is already off can't be turned off, so the two lines about notifications
    // and updates disappear: 11 lines become 9.
    EXPECT_EQ(plan(backup, Way::replace, current, {}, {}, off).lines.size(), replaced.lines.size() - 2);
    // If the device's preferences aren't known they are taken as on, so the user is told too much
    // rather than too little.
    EXPECT_EQ(plan(backup, Way::replace, current, {}, {}, std::nullopt).lines, replaced.lines);

    // Merging only adds, and keeps the switches and preferences.
    const auto merged = plan(backup, Way::merge, current);
    // The file's switches would loosen the filter, but a merge doesn't take them. The device's
    // list is kept as it stands, with "b.example" twice, hence 3 addresses.
    EXPECT_FALSE(merged.weakens);
    EXPECT_EQ(merged.settings.blockList, (std::vector<std::string>{"a.example", "b.example", "b.example"}));
    EXPECT_TRUE(merged.settings.checkRoutes);
    EXPECT_EQ(merged.lines[0], "Black List after the import. Addresses: 3. Subscriptions: 0.");
}

// A language is reported when the file's choice differs from the device's, with no value meaning
// the system's language. A known language is shown by its own name, so "fr" gives Français; an
// unknown code such as "xx" is shown as it is.
TEST_F(BackupPlanTest, LanguageAndUnknownKeys) {
    struct Row {
        std::optional<std::string> file;
        std::optional<std::string> chosen;
        std::optional<std::string> line;
    } rows[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"de", "de", std::nullopt},
        {std::nullopt, "de", "The language «As in the System» applies when Fenwarden starts again."},
        {"fr", std::nullopt, "The language «Français» applies when Fenwarden starts again."},
        {"xx", "de", "The language «xx» applies when Fenwarden starts again."},
    };
    for (const auto& row : rows) {
        SettingsBackup file = fileOf(inMode(allowlist));
        file.preferences.language = row.file;
        SettingsBackup::Preferences current = allOn;
        current.language = row.chosen;
        const auto replaced = plan(file, Way::replace, inMode(allowlist), {}, {}, current);
        EXPECT_EQ(replaced.lines, (row.line ? Lines{whiteEmpty, *row.line} : Lines{whiteEmpty}));
        // A merge doesn't transfer preferences, so even a different language leaves no line.
        EXPECT_EQ(plan(file, Way::merge, inMode(allowlist), {}, {}, current).lines, Lines{whiteEmpty});
    }
    // Unknown keys concern the file itself, so they are reported for a merge too, after everything
    // else.
    const auto later = plan(fileOf(inMode(allowlist)), Way::merge, inMode(allowlist), {}, {}, allOn,
                            {"settings.links[].k", "zeta"});
    EXPECT_EQ(later.lines.back(),
              "The file was made by a later version of Fenwarden. These settings won't be transferred: "
              "settings.links[].k, zeta.");
}

// A denied program counts as present if its path exists or if an application entry has its id.
// Here the tool is found by path and the editor by its entry.
TEST_F(BackupPlanTest, InstalledProgramsByPathOrApplication) {
    entry(userApps(), "org.example.Editor", "Name=Editor\nExec=editor\n");
    const auto tool = program("tool");
    Snapshot current = inMode(allowlist);
    // This id comes from the device and not from the file. The line covers the whole merged list,
    // so it is named as well, ahead of the file's.
    current.deniedApps = {"org.example.Gone"};
    Snapshot file = inMode(allowlist);
    file.deniedApps = {tool.string(), "org.example.Editor", "/nonexistent/old", "org.example.Missing"};

    const auto merged = plan(fileOf(file), Way::merge, current);
    // A missing path is shown by its last part, so "/nonexistent/old" becomes "old", while an id
    // is shown in full.
    EXPECT_EQ(merged.lines[2],
              "Programs that aren't on this device: org.example.Gone, old, org.example.Missing. Their internet access "
              "will be blocked once they are installed.");
}

}  // namespace
}  // namespace fenwarden::testing
