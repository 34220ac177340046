/*
 * Checks how CodeIdentity decides who a program belongs to, by building small installations in a
 * temporary folder and asking for the identity of files in them. The anchors set which owner,
 * system folders and team count, and each test varies a mode, an owner or a manifest to see
 * whether the program is the system's, the project's or known just by its hash. Separate tests
 * feed raw capability values to the parser and look up live processes, including one that has
 * ended.
 */
#include "Platform/Identity/CodeIdentity.h"

#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Data/Bytes.h"
#include "Platform/Crypto/Crypto.h"

namespace fs = std::filesystem;
using platform::CodeIdentity;

namespace {

// Builds installations in a temporary folder, with the test's own account
// standing in for root.
class CodeIdentityTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fenwarden-identity-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // mkdtemp makes the folder with mode 0700. 0755 gives it the usual mode of a system
        // folder, whose entries others can reach but not change.
        ASSERT_EQ(chmod(root.c_str(), 0755), 0);
        // The owner is the account running the test, and "usr" below the root is the one system
        // folder. Programs elsewhere, such as in "opt", are outside it.
        anchors = {geteuid(), {root / "usr"}, "TESTTEAM", {}, {}};
    }
    void TearDown() override { fs::remove_all(root); }

    // Creates or overwrites a file below the root and sets exact modes, whatever the umask is.
    // `relative` has to stay below the root, because the loop walks up the parents until it meets
    // it. It also puts each of those folders back to 0755, so a test that wants another folder
    // mode must set it after its last call.
    fs::path file(const fs::path& relative, const std::string& contents, mode_t mode) {
        auto path = root / relative;
        fs::create_directories(path.parent_path());
        for (auto folder = path.parent_path(); folder != root; folder = folder.parent_path())
            chmod(folder.c_str(), 0755);
        // The stream is a temporary that closes at the end of the statement, so the contents are
        // on file before the mode changes or anything is hashed.
        std::ofstream(path) << contents;
        chmod(path.c_str(), mode);
        return path;
    }

    // The signer expected for a program that is neither the system's nor the project's: "file:"
    // and the SHA-256 of its contents in hex.
    static std::string fileSigner(const fs::path& path) {
        return "file:" + platform::hexText(*platform::crypto::sha256OfFile(path));
    }

    fs::path root;
    CodeIdentity::Anchors anchors;
};

TEST_F(CodeIdentityTest, SystemProgramIsTheSystemsOwn) {
    // Right owner, a mode that lets nobody else write, and a place below "usr": together these
    // make it a system program, with its file name as identifier.
    auto tool = file("usr/bin/tool", "#!/bin/sh\n", 0755);
    auto identity = CodeIdentity::ofFile(tool, anchors);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->path, tool);
    EXPECT_TRUE(identity->isApple);
    EXPECT_TRUE(identity->onlyRootCanChange);
    EXPECT_EQ(identity->signer, "apple");
    EXPECT_FALSE(identity->team);
    EXPECT_EQ(identity->identifier, "tool");
}

TEST_F(CodeIdentityTest, ASystemProgramReplacedSinceItStartedStaysTheSystems) {
    struct Case {
        const char* name;
        const char* relative;
        mode_t mode;
        bool isApple;
    };
    // The second row fails on its mode and the third on its place, so each condition is seen to
    // matter alone.
    const Case cases[] = {
        {"system program", "usr/sbin/daemon", 0755, true},
        {"group may write it", "usr/sbin/daemon-open", 0775, false},
        {"outside the system folders", "opt/daemon", 0755, false},
    };
    for (const auto& entry : cases) {
        const auto program = file(entry.relative, entry.name, entry.mode);
        // The open descriptor keeps the file readable after its name is unlinked, as happens to a
        // running program that gets replaced.
        const int executable = open(program.c_str(), O_RDONLY);
        ASSERT_GE(executable, 0);
        ASSERT_EQ(unlink(program.c_str()), 0);
        // The kernel adds " (deleted)" to the link of an executable whose name is gone. For a
        // system program the identity drops that ending and gives the plain path; for the others
        // the path differs from it and the signer is the hash.
        const auto identity = CodeIdentity::ofOpenFile(executable, program.string() + " (deleted)", anchors);
        ASSERT_TRUE(identity) << entry.name;
        EXPECT_EQ(identity->isApple, entry.isApple) << entry.name;
        EXPECT_EQ(identity->path == program, entry.isApple) << entry.name;
        EXPECT_EQ(identity->signer.starts_with("file:"), !entry.isApple) << entry.name;
        close(executable);
    }
}

TEST_F(CodeIdentityTest, AFileKeyHookNamesUnsignedPrograms) {
    const auto program = file("home/tool", "bytes", 0755);
    const int executable = open(program.c_str(), O_RDONLY);
    int calls = 0;
    // The hook gets the file's status, here the 5 bytes of "bytes", and what it returns becomes
    // the signer in place of a computed hash. It must be asked once per lookup.
    const auto identity = CodeIdentity::ofOpenFile(executable, program, anchors, [&](int, const struct stat& status) {
        ++calls;
        EXPECT_EQ(status.st_size, 5);
        return std::optional<std::string>("file:remembered");
    });
    close(executable);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->signer, "file:remembered");
    EXPECT_EQ(calls, 1);
}

// A "security.capability" value: header word, then permitted and
// inheritable words of the low 32 capabilities (and the high ones).
platform::Bytes capabilities(uint32_t header, uint32_t permitted, size_t size) {
    platform::Bytes value(size, 0);
    // Writes both words lowest byte first: 0x02000000 becomes 0, 0, 0, 2, and bit 12 becomes 0,
    // 16, 0, 0 in bytes 4 to 7. The bytes behind them stay zero, so the inheritable words are
    // empty.
    for (int byte = 0; byte < 4 && size >= 8; ++byte) {
        value[byte] = uint8_t(header >> (8 * byte));
        value[4 + byte] = uint8_t(permitted >> (8 * byte));
    }
    return value;
}

TEST(CodeIdentityCapabilitiesTest, OnlyCAPNETADMINInThePermittedSetMakesATunnelProvider) {
    constexpr uint32_t netAdmin = 1u << 12;
    // The size has to fit the revision, 20 bytes for revision 2 and 24 for revision 3, so each
    // size is also tried with the wrong one. The effective flag in the lowest header bit must not
    // disturb the reading. `~netAdmin` permits all the other low capabilities and still gives
    // false.
    const struct {
        const char* name;
        platform::Bytes value;
        bool expected;
    } cases[] = {
        {"revision 2", capabilities(0x02000000, netAdmin, 20), true},
        {"revision 3", capabilities(0x03000000, netAdmin, 24), true},
        {"revision 2, effective flag", capabilities(0x02000001, netAdmin | 1, 20), true},
        {"other capabilities", capabilities(0x02000000, ~netAdmin, 20), false},
        {"revision 1", capabilities(0x01000000, netAdmin, 12), false},
        {"revision 2, wrong size", capabilities(0x02000000, netAdmin, 24), false},
        {"revision 3, cut", capabilities(0x03000000, netAdmin, 20), false},
        {"unknown revision", capabilities(0x04000000, netAdmin, 24), false},
        {"short", platform::Bytes{0, 0, 0, 2}, false},
        {"empty", {}, false},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(CodeIdentity::permitsNetworkAdministration(entry.value), entry.expected) << entry.name;
}

TEST_F(CodeIdentityTest, ProjectProgramCarriesTeamAndIdentifierFromItsManifest) {
    // The second folder lies below the system folder "usr", which shows that a project manifest
    // decides before the place does: the program is the project's and not the system's.
    for (const char* folder : {"opt/fenwarden", "usr/lib/fenwarden"}) {
        auto program = file(fs::path(folder) / "fenwarden-filter", "program", 0755);
        file(fs::path(folder) / "Info.json", R"({"CFBundleIdentifier":"tech.tavrin.fenwarden.filter"})", 0644);
        auto identity = CodeIdentity::ofFile(program, anchors);
        ASSERT_TRUE(identity) << folder;
        EXPECT_EQ(identity->team, "TESTTEAM") << folder;
        EXPECT_EQ(identity->signer, "TESTTEAM") << folder;
        EXPECT_EQ(identity->identifier, "tech.tavrin.fenwarden.filter") << folder;
        EXPECT_FALSE(identity->isApple) << folder;
        EXPECT_TRUE(identity->onlyRootCanChange) << folder;
    }
}

TEST_F(CodeIdentityTest, AnythingOthersCanChangeIsKnownOnlyByItsHash) {
    struct Case {
        const char* name;
        mode_t programMode;
        mode_t folderMode;
        mode_t manifestMode;
        bool onlyRootCanChange;
    };
    // In the last row the program itself is well protected, so `onlyRootCanChange` stays true, but
    // its manifest could have been written by anyone and is not believed.
    const Case cases[] = {
        {"group may write the program", 0775, 0755, 0644, false},
        {"others may write the folder", 0755, 0777, 0644, false},
        {"others may write the manifest", 0755, 0755, 0666, true},
    };
    for (const auto& entry : cases) {
        auto program = file(fs::path(entry.name) / "fenwarden", entry.name, entry.programMode);
        file(fs::path(entry.name) / "Info.json", R"({"CFBundleIdentifier":"tech.tavrin.fenwarden"})",
             entry.manifestMode);
        // Has to follow both calls of `file`, since each of them sets the folder back to 0755.
        chmod(program.parent_path().c_str(), entry.folderMode);
        auto identity = CodeIdentity::ofFile(program, anchors);
        ASSERT_TRUE(identity) << entry.name;
        EXPECT_EQ(identity->signer, fileSigner(program)) << entry.name;
        EXPECT_FALSE(identity->team) << entry.name;
        EXPECT_FALSE(identity->identifier) << entry.name;
        EXPECT_EQ(identity->onlyRootCanChange, entry.onlyRootCanChange) << entry.name;
    }
}

TEST_F(CodeIdentityTest, StickyFolderProtectsTheEntriesOfItsOwner) {
    auto program = file("shared/fenwarden", "program", 0755);
    // With the sticky bit, others may add entries to the folder but not remove or rename those of
    // another owner. The same open folder without the bit gives false in the test above.
    chmod(program.parent_path().c_str(), 01777);
    auto identity = CodeIdentity::ofFile(program, anchors);
    ASSERT_TRUE(identity);
    EXPECT_TRUE(identity->onlyRootCanChange);
}

TEST_F(CodeIdentityTest, FilesOfAnotherAccountAreNotAnchored) {
    auto tool = file("usr/bin/tool", "#!/bin/sh\n", 0755);
    // The files stay with the test's account while the expected owner becomes a different one, so
    // even a well-protected tool below "usr" is known by its hash.
    anchors.owner = geteuid() + 1;
    auto identity = CodeIdentity::ofFile(tool, anchors);
    ASSERT_TRUE(identity);
    EXPECT_FALSE(identity->isApple);
    EXPECT_FALSE(identity->onlyRootCanChange);
    EXPECT_EQ(identity->signer, fileSigner(tool));
}

TEST_F(CodeIdentityTest, FileCapabilitiesOfTheProgramMakeATunnelProvider) {
    const auto program = file("opt/vpn", "vpn", 0755);
    // Checked before the attribute is set, so the later true can come from nothing but the
    // capability.
    EXPECT_FALSE(CodeIdentity::ofFile(program, anchors)->isTunnelProvider);
    const auto value = capabilities(0x02000000, 1u << 12, 20);
    // Setting this attribute takes a privilege that ordinary accounts lack and a file system that
    // supports it, so a failure skips the rest of the test.
    if (setxattr(program.c_str(), "security.capability", value.data(), value.size(), 0) != 0)
        GTEST_SKIP() << "file capabilities cannot be set here, errno " << errno;
    EXPECT_TRUE(CodeIdentity::ofFile(program, anchors)->isTunnelProvider);
}

TEST_F(CodeIdentityTest, MissingFileHasNoIdentity) {
    EXPECT_FALSE(CodeIdentity::ofFile(root / "missing", anchors));
    // A folder can be opened too, but it is no program and gets no identity.
    EXPECT_FALSE(CodeIdentity::ofFile(root, anchors));
}

TEST(CodeIdentityProcessTest, SelfIsTheRunningExecutable) {
    auto self = CodeIdentity::ofSelf();
    ASSERT_TRUE(self);
    auto executable = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(self->path, executable);
    EXPECT_EQ(self->signer, "file:" + platform::hexText(*platform::crypto::sha256OfFile(executable)));
    EXPECT_FALSE(self->team);
}

TEST(CodeIdentityProcessTest, ProcessPinnedByPidfdIsThatProcess) {
    int pidfd = int(syscall(SYS_pidfd_open, getpid(), 0));
    ASSERT_GE(pidfd, 0);
    // Compares whole identities, so looking a process up by pid and pidfd must agree with the
    // lookup of oneself in each compared field.
    EXPECT_EQ(CodeIdentity::ofProcess(getpid(), pidfd), CodeIdentity::ofSelf());
    close(pidfd);
}

TEST(CodeIdentityProcessTest, ProcessThatEndedHasNoIdentity) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves the child at once, without running the exit handlers or flushing the buffers it
    // copied from the test program.
    if (child == 0) _exit(0);
    // Opened before waitpid: until it is reaped, the ended child keeps its pid, so the number
    // cannot pass to another process and the pidfd surely means the child.
    int pidfd = int(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // The child's pid now naming another process (here: this one) is what
    // reuse looks like; the pidfd knows its own process is gone.
    EXPECT_FALSE(CodeIdentity::ofProcess(getpid(), pidfd));
    // The child's own pid gives nothing either, now that the process has been reaped.
    EXPECT_FALSE(CodeIdentity::ofProcess(child, pidfd));
    close(pidfd);
}

TEST(CodeIdentityProcessTest, TeamIdentifierIsTheBuildSetting) {
    EXPECT_FALSE(CodeIdentity::ownTeamIdentifier().empty());
    // The standard anchors must carry the same team as the build, or the project's own programs
    // would be credited to a different one.
    EXPECT_EQ(CodeIdentity::Anchors::standard().teamIdentifier, CodeIdentity::ownTeamIdentifier());
}

}  // namespace
