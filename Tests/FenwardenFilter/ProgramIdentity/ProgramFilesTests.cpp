/*
 * Checks how ProgramFiles turns an open program file into a digest key and finds the application
 * the program belongs to, from desktop entries, a Flatpak installation or the program's own
 * manifest. The files lie in a temporary tree whose anchors tell ProgramFiles where to look.
 * Digests are remembered under a stamp taken from the file's status, which the caller passes
 * separately from the descriptor. AppIdentity::fromPath joins key and application into one
 * identity.
 */
#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"
#include "FenwardenFilter/ProgramIdentity/ProgramFolders.h"

using fenwarden::AppIdentity;
using fenwarden::ProgramFiles;

namespace {

class ProgramFilesTest : public ::testing::Test {
protected:
    // `given` replaces the file's true status, which lets a test offer an old stamp together with
    // new contents.
    std::optional<std::string> keyOf(const std::filesystem::path& path, const struct stat* given = nullptr) {
        const int file = ::open(path.c_str(), O_RDONLY);
        struct stat status {};
        ::fstat(file, &status);
        auto key = files.fileKey(file, given ? *given : status);
        ::close(file);
        return key;
    }

    static struct stat statusOf(const std::filesystem::path& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status;
    }

    ProgramFolders folders;
    // Has to stay below `folders`: members are initialised in order of declaration, and this one
    // calls folders.anchors(). One object serves a whole test, so its memory lasts from call to
    // call.
    ProgramFiles files{folders.anchors()};
};

TEST_F(ProgramFilesTest, AnUnchangedFileIsHashedOnce) {
    const auto program = folders.file("home/tool", "first bytes", 0755);
    const auto before = statusOf(program);
    const auto first = keyOf(program);
    EXPECT_EQ(first, ProgramFolders::fileKey(program));
    // Contents changed but the stamp given is the old one: the memory answers.
    folders.file("home/tool", "other bytes", 0755);
    EXPECT_EQ(keyOf(program, &before), first);
    // With the true status the stamp no longer matches, and the file is read again.
    EXPECT_EQ(keyOf(program), ProgramFolders::fileKey(program));
}

TEST_F(ProgramFilesTest, ARewriteWithTheOldSizeAndDateGetsANewDigest) {
    const auto program = folders.file("home/vpn-client", "AAAA", 0755);
    const auto original = statusOf(program);
    const auto first = keyOf(program);
    folders.file("home/vpn-client", "BBBB", 0755);
    // Puts the old dates back, and both contents are four bytes long, so size and modification
    // time are equal. The change time cannot be set back this way and still tells the two apart.
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, program.c_str(), times, 0), 0);
    const auto rewritten = statusOf(program);
    ASSERT_EQ(rewritten.st_size, original.st_size);
    ASSERT_EQ(rewritten.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    ASSERT_EQ(rewritten.st_mtim.tv_sec, original.st_mtim.tv_sec);
    const auto second = keyOf(program);
    EXPECT_NE(second, first);
    EXPECT_EQ(second, ProgramFolders::fileKey(program));
}

TEST_F(ProgramFilesTest, DesktopEntriesNameTheApplicationsOfTheirPrograms) {
    const auto system = folders.file("system/bin/org.test.Viewer", "viewer", 0755);
    const auto resembling = folders.file("system/bin/viewer-helper", "helper", 0755);
    const auto unsigned_ = folders.file("home/editor", "editor", 0755);
    const auto stranger = folders.file("home/stranger", "stranger", 0755);
    folders.file("applications/org.test.Viewer.desktop", "[Desktop Entry]\nExec=" + system.string() + " %U\n");
    // The entry does name this program in Exec. It is the program's own name, viewer-helper, that
    // does not fit the id "viewer".
    folders.file("applications/viewer.desktop", "[Desktop Entry]\nExec=" + resembling.string() + "\n");
    // TryExec comes first and names the same path. The application must be found through a quoted
    // Exec with arguments after it.
    folders.file("applications/org.test.Editor.desktop",
                 "[Desktop Entry]\nTryExec=" + unsigned_.string() + "\nExec=\"" + unsigned_.string() + "\" --new\n");
    folders.file("applications/open.desktop", "[Desktop Entry]\nExec=" + stranger.string() + "\n", 0666);

    const auto viewer = AppIdentity::fromPath(system, files);
    EXPECT_EQ(viewer.bundle, "org.test.Viewer");
    EXPECT_FALSE(viewer.appTeam);
    EXPECT_FALSE(AppIdentity::fromPath(resembling, files).bundle) << "a system program's id must extend the entry's";
    const auto editor = AppIdentity::fromPath(unsigned_, files);
    EXPECT_EQ(editor.bundle, "org.test.Editor");
    EXPECT_EQ(editor.signer, ProgramFolders::fileKey(unsigned_));
    EXPECT_FALSE(AppIdentity::fromPath(stranger, files).bundle) << "an entry others can change names nothing";

    // Replaced at its path by another file: the entry no longer names it.
    const auto running = statusOf(unsigned_);
    // The rename puts a different file at the same path, while `running` still describes the one
    // that was there before.
    std::filesystem::rename(folders.file("home/editor.new", "new editor", 0755), unsigned_);
    platform::CodeIdentity program;
    program.path = unsigned_;
    program.signer = "file:x";
    EXPECT_FALSE(files.enclosingApplication(program, running));
    // The same path with the new file's status is accepted, so the refusal above came from the
    // status alone.
    EXPECT_TRUE(files.enclosingApplication(program, statusOf(unsigned_)));
}

TEST_F(ProgramFilesTest, AFlatpakProgramIsItsApplicationsOnlyWhenNoOtherSharesIt) {
    const auto flat = folders.file("flatpak/app/org.test.Flat/current/active/files/bin/flat", "flat", 0755);
    platform::CodeIdentity program;
    // The path as seen inside the sandbox. The file itself lies under the installation folder, and
    // its status links the two.
    program.path = "/app/bin/flat";
    program.signer = "file:x";
    program.isTunnelProvider = true;
    const auto application = files.enclosingApplication(program, statusOf(flat));
    ASSERT_TRUE(application);
    EXPECT_EQ(application->bundle, "org.test.Flat");
    // The program's right to provide a tunnel is carried over to the application found for it.
    EXPECT_TRUE(application->signing.carriesTunnelProvider);

    EXPECT_FALSE(files.enclosingApplicationAtOnce(program, statusOf(flat))) << "at once: the installation is not listed";

    program.path = "/opt/bin/flat";
    EXPECT_FALSE(files.enclosingApplication(program, statusOf(flat))) << "not a Flatpak path";
    // The answer has two levels. An empty outer value means it cannot be told without listing the
    // installation; an outer value that is empty inside means it is known that there is no
    // application.
    const auto told = files.enclosingApplicationAtOnce(program, statusOf(flat));
    ASSERT_TRUE(told) << "at once: nothing to list";
    EXPECT_FALSE(*told);
    program.path = "/app/bin/flat";
    const auto twin = folders.folderFor("flatpak/app/org.test.Twin/current/active/files/bin/flat");
    // A hard link is the same file with the same status, so the program now fits two applications
    // and is given to neither.
    std::filesystem::create_hard_link(flat, twin / "flat");
    EXPECT_FALSE(files.enclosingApplication(program, statusOf(flat)));
}

TEST_F(ProgramFilesTest, OwnProgramsAreTheirManifestsApplication) {
    const auto program = folders.file("opt/fenwarden/fenwarden", "app", 0755);
    folders.file("opt/fenwarden/Info.json", R"({"CFBundleIdentifier":"tech.test.app"})");
    const auto identity = AppIdentity::fromPath(program, files);
    EXPECT_EQ(identity.bundle, "tech.test.app");
    EXPECT_EQ(identity.appTeam, "TESTTEAM");

    // With an unreadable manifest the program is treated like one that has none: no team and no
    // application, and its signer is its file key.
    folders.file("opt/fenwarden/Info.json", "{not json");
    const auto broken = AppIdentity::fromPath(program, files);
    EXPECT_FALSE(broken.team);
    EXPECT_FALSE(broken.bundle);
    EXPECT_EQ(broken.signer, ProgramFolders::fileKey(program));
}

TEST_F(ProgramFilesTest, SystemProgramsAreRememberedByPathAndStamp) {
    const auto tool = folders.file("system/bin/tool", "tool", 0755);
    AppIdentity identity;
    identity.path = tool.string();
    EXPECT_TRUE(identity.isAppleSigned(files));
    ::chmod(tool.c_str(), 0777);
    // chmod leaves contents and modification date alone but moves the change time, so the answer
    // remembered for the old stamp is not used again.
    EXPECT_FALSE(identity.isAppleSigned(files)) << "the change of mode moved the stamp";
    identity.path = (folders.root / "missing").string();
    // A file that does not exist has no status to check and is not taken for a system program.
    EXPECT_FALSE(identity.isAppleSigned(files));
}

}  // namespace
