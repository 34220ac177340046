/*
 * Runs the installer on real files in a temporary tree and checks both what it replaces and what
 * it leaves alone. The fixture lays out an installed build 1.0, and tests put new files in a stage
 * folder, pack them into an update folder with a signed feed, and run the installer on that
 * folder. Refusals go through one helper that compares the prefix before and after, so a refusal
 * that still changes something fails. The last test needs no files: it asks the place rule
 * directly about single paths.
 */
#include "UpdateInstaller/UpdateInstall.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Support/TemporaryFolder.h"
#include "Support/UpdateSigner.h"

namespace {

namespace fs = std::filesystem;
using fenwarden::UpdateInstall;
using Outcome = UpdateInstall::Outcome;

// Creates the parent folders and replaces any earlier contents. The mode is set by chmod after the
// stream has closed, so the umask can't narrow it and writing can't drop the set-id bits that some
// cases ask for.
void write(const fs::path& path, const std::string& contents, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
}

// A file that is missing or can't be opened reads as an empty string, so a comparison with
// expected contents fails rather than throws.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Every entry under a folder with its mode and contents, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // The map sorts by path, so two snapshots compare equal whatever order the folder iteration
    // gives.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes a symbolic link itself; stat would describe its target, and a file
        // swapped for a link to an equal file would go unnoticed.
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        // st_mode carries the file type as well as the permissions, so a folder that became a file
        // shows up too. Only regular files are read, as a folder has no contents to read and a
        // FIFO would block.
        entries[entry.path().lexically_relative(root).string()] =
            std::to_string(status.st_mode) + ":" + (S_ISREG(status.st_mode) ? read(entry.path()) : "");
    }
    return entries;
}

// Holds one installation, one signing key and a restart counter per test. GoogleTest builds a new
// fixture for each test, so files and counts never carry over from one test to the next.
class UpdateInstallerTest : public testing::Test {
protected:
    // Installs build 1.0 with the public key of this fixture's signer, which is what makes feeds
    // signed by `signer` acceptable and those of another signer not. The work folder has to exist
    // from the start, because expectRefused calls is_empty on it, which throws for a missing path.
    UpdateInstallerTest() {
        write(prefix() / "bin/fenwarden", "old program", 0755);
        write(prefix() / "bin/Info.json", R"({"CFBundleVersion":"1.0","CFBundleShortVersionString":"1.0"})");
        write(prefix() / "share/fenwarden/update-key.pem", signer.publicKeyPEM());
        fs::create_directories(root.path() / "work");
    }

    fs::path prefix() const { return root.path() / "prefix"; }
    fs::path update() const { return root.path() / "update"; }
    fs::path stage() const { return root.path() / "stage"; }

    // Packs the stage (as `members` name them, with `options` for tar) into
    // the update folder, and a signed feed offering it as `build`.
    void offer(const std::string& members = ".", const std::string& options = "", const std::string& build = "1.1") {
        // The archive is packed straight into the update folder and then read back, so the feed
        // describes the very bytes that lie there.
        fs::create_directories(update());
        const fs::path archive = update() / "archive.tar.gz";
        // Members are named relative to the stage because of -C, so "." packs all of it. The
        // options come before the members, which lets a case rename entries with --transform.
        const std::string command = "tar -czf " + archive.string() + " " + options + " -C " + stage().string() +
                                    " " + members + " 2>/dev/null";
        // A failed ASSERT leaves only this function, not the calling test, and it compiles only in
        // a function that returns void.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        offerArchive(read(archive), build);
    }

    // A feed for `archive` as the update folder's archive is then changed.
    void offerArchive(const std::string& archive, const std::string& build = "1.1") {
        fs::create_directories(update());
        // Only the feed and its signature are written here; the archive file stays as it is. That
        // lets a test describe one archive and leave another in the folder.
        const std::string feed = testsupport::feedDocument(
            {testsupport::feedItem(build, build, archive, "https://updates.example/u.tar.gz")});
        write(update() / "feed.json", feed);
        // Signs the same string that was written to feed.json, since one differing byte would make
        // the signature invalid.
        write(update() / "feed.sig", signer.signature(feed));
    }

    // Adds to the stage without clearing it, so a test that stages repeatedly empties it first.
    // The manifest names build 1.1, the default build of offer(), and the two must agree for the
    // update to install. The public key is left out on purpose of the check that the installed one
    // survives.
    void stageGoodFiles() {
        write(stage() / "bin/fenwarden", "new program", 0755);
        write(stage() / "bin/Info.json", R"({"CFBundleVersion":"1.1"})");
        write(stage() / "libexec/fenwarden/fenwarden-filter", "new daemon", 0755);
        write(stage() / "share/fenwarden/Localization/en.json", "{}");
        write(stage() / "share/applications/fenwarden.desktop", "[Desktop Entry]\n");
    }

    // Ownership by root is required only when the tests run as root, as files made by an ordinary
    // user could never meet it. The restart callback counts its calls and reports success, so no
    // real service is touched.
    UpdateInstall::Result install(const std::string& folder) {
        return UpdateInstall({.prefix = prefix(),
                              .workParent = root.path() / "work",
                              .requireRootOwnership = ::geteuid() == 0,
                              .tar = "/bin/tar",
                              .restartServices = [this] {
                                  ++restarts;
                                  return true;
                              }})
            .run(folder);
    }

    // Runs the helper on the update folder and expects `outcome` with the
    // prefix as it was and no restart.
    void expectRefused(Outcome outcome, const std::string& folder = "") {
        // Taken before the run, so it holds whatever the test has changed in the prefix by then.
        // An empty `folder` stands for the usual update folder.
        const auto before = snapshot(prefix());
        const auto result = install(folder.empty() ? update().string() : folder);
        // The outcomes are compared as integers so that a failure prints readable numbers beside
        // the reason.
        EXPECT_EQ(int(result.outcome), int(outcome)) << result.reason;
        EXPECT_FALSE(result.reason.empty());
        EXPECT_EQ(snapshot(prefix()), before);
        // Holds only if nothing restarted earlier in the same test, so a test that has installed
        // successfully must reset the counter first.
        EXPECT_EQ(restarts, 0);
        EXPECT_TRUE(fs::is_empty(root.path() / "work"));
    }

    testsupport::TemporaryFolder root{"update-installer"};
    testsupport::UpdateSigner signer;
    int restarts = 0;
};

TEST_F(UpdateInstallerTest, AGoodUpdateReplacesTheProgramsFilesAndRestartsTheFilter) {
    stageGoodFiles();
    offer();
    const auto result = install(update().string());
    // Stops the test here when the install failed, since the checks below would only repeat that
    // failure.
    ASSERT_EQ(result.outcome, Outcome::installed) << result.reason;
    EXPECT_EQ(read(prefix() / "bin/fenwarden"), "new program");
    EXPECT_EQ(read(prefix() / "libexec/fenwarden/fenwarden-filter"), "new daemon");
    EXPECT_EQ(read(prefix() / "share/fenwarden/Localization/en.json"), "{}");
    EXPECT_EQ(read(prefix() / "share/applications/fenwarden.desktop"), "[Desktop Entry]\n");
    EXPECT_EQ(fs::status(prefix() / "bin/fenwarden").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(prefix() / "bin/Info.json").permissions(), fs::perms(0644));
    // The archive brings no key, so this shows that installed files the update doesn't name are
    // kept.
    EXPECT_EQ(read(prefix() / "share/fenwarden/update-key.pem"), signer.publicKeyPEM());
    EXPECT_EQ(restarts, 1);
    // No temporary file beside the replaced ones, nothing left in the work folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(prefix() / "bin"), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(root.path() / "work"));

    // The same update again is no longer newer.
    restarts = 0;
    // The installed manifest now names 1.1 and the feed still offers 1.1; equal builds do not
    // count as newer.
    expectRefused(Outcome::notNewer);
}

TEST_F(UpdateInstallerTest, ArchivesThatDoNotMatchTheFeedAreRefused) {
    stageGoodFiles();
    offer();
    const std::string archive = read(update() / "archive.tar.gz");
    std::string altered = archive;
    // Flips one bit in the middle and keeps the size, so the length still matches and only the
    // digest can tell the two apart.
    altered[archive.size() / 2] ^= 1;
    struct Case {
        const char* name;
        std::string offered;  // what the feed describes
        std::string present;  // what the folder holds
    };
    // In "short" the file lacks the 4 bytes of "tail" that the feed counts in, and in "long" it
    // has one byte more than the feed says.
    const Case cases[] = {
        {"short", archive + "tail", archive},
        {"long", archive.substr(0, archive.size() - 1), archive},
        {"altered", archive, altered},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The feed is signed anew for each case, so its signature is valid and the mismatch lies
        // in the archive alone.
        offerArchive(each.offered);
        write(update() / "archive.tar.gz", each.present);
        expectRefused(Outcome::check);
    }
}

TEST_F(UpdateInstallerTest, FeedsThatAreNotTheKeysOrNotNewerAreRefused) {
    stageGoodFiles();
    offer();
    // A second signer whose public key is not in the prefix. Its signature covers the right bytes,
    // so only the key is wrong.
    const testsupport::UpdateSigner stranger;
    write(update() / "feed.sig", stranger.signature(read(update() / "feed.json")));
    expectRefused(Outcome::check);

    // Here the key is right but the signed text has one more space than the file, which shows that
    // the signature covers the exact bytes and not the parsed JSON.
    write(update() / "feed.sig", signer.signature(read(update() / "feed.json") + " "));
    expectRefused(Outcome::check);

    // "1.0" is the installed build, "0.9" is older, and "1" equals "1.0" because missing
    // components count as zero. offer() also replaces the bad signature left from above.
    for (const char* build : {"1.0", "0.9", "1"}) {
        SCOPED_TRACE(build);
        offer(".", "", build);
        expectRefused(Outcome::notNewer);
    }
}

TEST_F(UpdateInstallerTest, AnUpdateMustBringTheManifestOfTheFeedsBuild) {
    // Without it the installed manifest would go on naming build 1.0, and this
    // signed update would install again over any newer one.
    const struct {
        const char* name;
        std::optional<std::string> manifest;
    } cases[] = {
        {"none", std::nullopt},
        {"the installed build", R"({"CFBundleVersion":"1.0"})"},
        {"a later build", R"({"CFBundleVersion":"1.2"})"},
        {"no build", R"({"CFBundleShortVersionString":"1.1"})"},
        {"not JSON", "1.1"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // Without this, a manifest from the case before would stay in the stage.
        fs::remove_all(stage());
        stageGoodFiles();
        fs::remove(stage() / "bin/Info.json");
        // The case without a manifest leaves the file removed. In the others the feed still offers
        // 1.1, so a manifest of 1.0 and one of 1.2 both disagree with it.
        if (each.manifest) write(stage() / "bin/Info.json", *each.manifest);
        offer();
        expectRefused(Outcome::check);
    }
}

TEST_F(UpdateInstallerTest, AFailurePartWayPutsTheInstalledFilesBack) {
    // Gives the swap an old daemon to restore; the fixture installs none.
    write(prefix() / "libexec/fenwarden/fenwarden-filter", "old daemon", 0755);
    stageGoodFiles();
    offer();
    // A place no file can take: the swap stops there, after the program and
    // the daemon were replaced and before the rest.
    write(prefix() / "share/applications/fenwarden.desktop/kept", "x");
    // The feed and archive are in order, so the failure belongs to the install step. The path of
    // the desktop file is now a folder that isn't empty, and a file can't be renamed over that.
    expectRefused(Outcome::install);

    // Where the update brings new folders, they go again too.
    fs::remove_all(prefix() / "libexec");
    // The snapshot now has no libexec, and it lists folders too, so even an empty libexec left
    // behind would fail the comparison.
    expectRefused(Outcome::install);
}

TEST_F(UpdateInstallerTest, ArchivesWithAnythingButTheProgramsOwnFilesAreRefused) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& stage)> make;
        std::string members = ".";
        std::string options = "";
    };
    // tar normally strips a leading "/" or "../" from member names, and -P keeps them. The
    // transform is a sed expression with commas as separators: s,^bin,../bin, stores bin/fenwarden
    // as ../bin/fenwarden, and s,^etc,/etc, stores etc/passwd as /etc/passwd.
    const std::vector<Case> cases = {
        {"a parent folder", [](const fs::path& s) { write(s / "bin/fenwarden", "x"); }, "bin/fenwarden",
         "-P --transform=s,^bin,../bin,"},
        {"an absolute path", [](const fs::path& s) { write(s / "etc/passwd", "x"); }, "etc/passwd",
         "-P --transform=s,^etc,/etc,"},
        {"a symbolic link",
         [](const fs::path& s) {
             fs::create_directories(s / "bin");
             fs::create_symlink("/etc/passwd", s / "bin/fenwarden");
         }},
        {"a hard link",
         [](const fs::path& s) {
             write(s / "share/fenwarden/a", "x");
             // tar stores the first of the two names as a file and the second as a link to it, so
             // the archive holds a real hard link entry.
             fs::create_hard_link(s / "share/fenwarden/a", s / "share/fenwarden/b");
         }},
        {"a FIFO",
         [](const fs::path& s) {
             fs::create_directories(s / "share/fenwarden");
             ::mkfifo((s / "share/fenwarden/pipe").c_str(), 0644);
         }},
        {"a set-id file", [](const fs::path& s) { write(s / "bin/fenwarden", "x", 04755); }},
        {"a set-group-id file", [](const fs::path& s) { write(s / "libexec/fenwarden/x", "x", 02755); }},
        {"a foreign program", [](const fs::path& s) { write(s / "bin/sudo", "x", 0755); }},
        {"a foreign library", [](const fs::path& s) { write(s / "lib/libc.so.6", "x"); }},
        {"the configuration folder", [](const fs::path& s) { write(s / "etc/fenwarden/x", "x"); }},
        {"a look-alike folder", [](const fs::path& s) { write(s / "share/fenwarden-other/x", "x"); }},
        {"nothing", [](const fs::path& s) { fs::create_directories(s / "bin"); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove_all(stage());
        fs::create_directories(stage());
        // Runs on an empty stage that already exists, so a case only makes the folders below it
        // and tar has a folder to enter even if little is made.
        each.make(stage());
        offer(each.members, each.options);
        expectRefused(Outcome::check);
    }
    // Making a device node needs root, so this case is left out for ordinary users. Device 1, 3 is
    // the null device on Linux.
    if (::geteuid() == 0) {
        fs::remove_all(stage());
        fs::create_directories(stage() / "share/fenwarden");
        ASSERT_EQ(::mknod((stage() / "share/fenwarden/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        offer();
        expectRefused(Outcome::check);
    }
}

TEST_F(UpdateInstallerTest, UpdateFoldersThatAreNotRealFoldersOfRegularFilesAreRefused) {
    stageGoodFiles();
    offer();
    // Both of these are relative paths, which are refused as wrong usage before the folder's
    // contents matter. The paths below are refused by the check instead.
    expectRefused(Outcome::usage, "update");
    expectRefused(Outcome::usage, "./" + update().filename().string());

    fs::create_symlink(update(), root.path() / "link");
    expectRefused(Outcome::check, (root.path() / "link").string());
    fs::create_directories(root.path() / "real");
    // "real/up" leads back to the root, so real/up/update is the good update folder reached
    // through a link in the middle of the path. The next path reaches it through ".." instead.
    // Both must fail although the folder itself would pass.
    fs::create_symlink(root.path(), root.path() / "real/up");
    expectRefused(Outcome::check, (root.path() / "real/up/update").string());
    expectRefused(Outcome::check, (root.path() / "real/../update").string());
    expectRefused(Outcome::check, (root.path() / "missing").string());

    struct Case {
        const char* file;
        std::function<void(const fs::path&)> replace;
    };
    const fs::path elsewhere = root.path() / "elsewhere";
    // Keeps a good copy of the three files, both to restore the update folder before each case and
    // to give the symbolic links a target with valid contents.
    fs::copy(update(), elsewhere);
    // The linked files have the right contents, so being a link is all that is wrong with them. A
    // FIFO without a writer would block a plain open for reading. The 2048 characters are more
    // than the 1024 bytes a signature file may have.
    const Case cases[] = {
        {"feed.json", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }},
        {"archive.tar.gz", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }},
        {"feed.sig", [&](const fs::path& p) { fs::create_symlink(elsewhere / "feed.sig", p); }},
        {"archive.tar.gz", [&](const fs::path& p) { fs::create_symlink(elsewhere / "archive.tar.gz", p); }},
        {"feed.json", [](const fs::path& p) { fs::create_directory(p); }},
        {"feed.sig", [](const fs::path& p) { write(p, std::string(2048, 'A')); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.file);
        fs::remove_all(update());
        fs::copy(elsewhere, update());
        // The name must be free, as mkfifo, create_symlink and create_directory don't replace an
        // existing file.
        fs::remove(update() / each.file);
        each.replace(update() / each.file);
        expectRefused(Outcome::check);
    }
}

TEST(UpdateInstallPlaces, OnlyTheInstallRulesPlaces) {
    for (const char* allowed : {"bin/fenwarden", "bin/Info.json", "libexec/fenwarden/fenwarden-filter",
                                "share/fenwarden/Localization/de.json", "share/applications/fenwarden.desktop",
                                "share/mime/packages/fenwarden-settings.xml",
                                "share/icons/hicolor/scalable/apps/fenwarden.svg"}) {
        // The second argument tells whether the path is a folder. The same path can be allowed as
        // one kind and refused as the other: "bin" only as a folder, "bin/fenwarden" only as a
        // file.
        EXPECT_TRUE(UpdateInstall::placeAllowed(allowed, false)) << allowed;
    }
    for (const char* folder : {"bin", "share", "share/icons/hicolor", "libexec/fenwarden", "share/fenwarden/x"}) {
        EXPECT_TRUE(UpdateInstall::placeAllowed(folder, true)) << folder;
    }
    // "bin/../bin/fenwarden" and "./bin/fenwarden" would land on an allowed place but are refused
    // for how they are written. "libexec/fenwarden-tamsel/x" shows that a folder name must match
    // whole, not just by its beginning.
    for (const char* refused : {"bin", "bin/fenwarden-x", "libexec/fenwarden", "share/fenwarden", "etc/fenwarden/a",
                                "/bin/fenwarden", "bin/../bin/fenwarden", "./bin/fenwarden", "share/applications/x",
                                "libexec/fenwarden-tamsel/x", "", "lib/x"}) {
        EXPECT_FALSE(UpdateInstall::placeAllowed(refused, false)) << refused;
    }
    for (const char* folder : {"etc", "lib", "share/applications/x", "bin/fenwarden"}) {
        EXPECT_FALSE(UpdateInstall::placeAllowed(folder, true)) << folder;
    }
}

}  // namespace
