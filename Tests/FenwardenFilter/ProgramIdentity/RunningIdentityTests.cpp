/*
 * Real processes are started from copies of a helper program, and the audit token of each is
 * turned into an identity that is checked field by field. Where a copy lies below the temporary
 * root decides the result: in the system folder, beside a manifest, or in neither place. The usual
 * path is copy, start, take the token, identify; a cache shared within a test lets later readings
 * be compared with remembered ones. Manifests must be written before the program is identified,
 * and file capabilities set before it starts.
 */
#include "FenwardenFilter/ProgramIdentity/AppIdentity.h"

#include <sys/xattr.h>

#include <functional>

#include <gtest/gtest.h>

#include "FenwardenFilter/ProgramIdentity/ProgramFiles.h"
#include "Platform/Processes/AuditToken.h"
#include "Platform/Processes/Process.h"
#include "FenwardenFilter/ProgramIdentity/ProgramFolders.h"
#include "Support/TestProcess.h"

using fenwarden::AppIdentity;
using fenwarden::ProgramFiles;

namespace {

// Identities of real processes started from copies of the helper placed in
// a temporary installation.
class RunningIdentityTest : public ::testing::Test {
protected:
    // The parent folders are made first, with mode 0755. A failed copy is recorded with EXPECT,
    // because ASSERT returns void and cannot be used in a function that returns a value.
    std::filesystem::path copy(const std::filesystem::path& relative) {
        const auto path = folders.folderFor(relative) / relative.filename();
        EXPECT_TRUE(TestProcess::copyTo(path));
        return path;
    }

    TestProcess start(const std::filesystem::path& program) {
        auto child = TestProcess::start(program, {});
        EXPECT_TRUE(child && child->ready());
        return std::move(*child);
    }

    // The token is read from the running process on each call, so the same child gives a different
    // one after an exec.
    static platform::Bytes tokenOf(const TestProcess& child) {
        return platform::Process::open(child.pid())->auditToken().value();
    }

    // All calls in one test share the fixture's cache. A test that needs an unremembered reading
    // must pass a cache of its own to fromToken.
    AppIdentity identify(const platform::Bytes& token) { return AppIdentity::fromToken(token, cache, files); }

    ProgramFolders folders;
    // Built from the folders above, so it must stay declared after them: members are initialized
    // in the order of their declaration.
    ProgramFiles files{folders.anchors()};
    AppIdentity::Cache cache;
};

TEST_F(RunningIdentityTest, AProgramOfNoOneIsKnownByItsPathAndDigest) {
    const auto program = copy("home/user/runner");
    auto child = start(program);
    const auto identity = identify(tokenOf(child));
    EXPECT_EQ(identity.path, program.string());
    // With neither a system folder nor a manifest to name a signer, the file's contents do:
    // "file:" and the SHA-256 of the program in hex.
    EXPECT_EQ(identity.signer, ProgramFolders::fileKey(program));
    EXPECT_EQ(identity.pid, child.pid());
    EXPECT_EQ(identity.euid, geteuid());
    EXPECT_FALSE(identity.identifier);
    EXPECT_FALSE(identity.team);
    EXPECT_FALSE(identity.bundle);
    EXPECT_FALSE(identity.isApple);
    EXPECT_FALSE(identity.isTunnelProvider);
}

TEST_F(RunningIdentityTest, ASystemProgramIsTheSystemsAndNamedByItsFile) {
    // The anchors name "system" below the root as the system folder, and a program in its "bin"
    // subfolder counts as well.
    const auto program = copy("system/bin/tool");
    auto child = start(program);
    const auto identity = identify(tokenOf(child));
    EXPECT_TRUE(identity.isApple);
    EXPECT_EQ(identity.signer, "apple");
    EXPECT_EQ(identity.identifier, "tool");
    EXPECT_EQ(identity.path, program.string());
}

TEST_F(RunningIdentityTest, AProgramBesideItsManifestCarriesTheTeam) {
    const auto program = copy("opt/fenwarden/fenwarden-helper");
    // The identifier and the bundle both come from CFBundleIdentifier. The manifest holds no team:
    // TESTTEAM comes from the anchors and takes the place of the digest as signer.
    folders.file("opt/fenwarden/Info.json", R"({"CFBundleIdentifier":"tech.test.helper"})");
    auto child = start(program);
    const auto identity = identify(tokenOf(child));
    EXPECT_EQ(identity.team, "TESTTEAM");
    EXPECT_EQ(identity.signer, "TESTTEAM");
    EXPECT_EQ(identity.identifier, "tech.test.helper");
    EXPECT_EQ(identity.bundle, "tech.test.helper");
    EXPECT_EQ(identity.appTeam, "TESTTEAM");
    EXPECT_FALSE(identity.isApple);
}

TEST_F(RunningIdentityTest, NetworkAdministrationMakesATunnelProvider) {
    const auto program = copy("opt/vpn/client");
    // The words are little-endian: the second one, bytes 0, 0x10, 0, 0, is 0x1000, which is 1 <<
    // 12, and CAP_NET_ADMIN is capability 12. The bytes not listed are zero.
    const uint8_t capability[20] = {0, 0, 0, 2, 0, 0x10, 0, 0};  // revision 2, CAP_NET_ADMIN permitted
    // This has to come before the start, since the kernel applies file capabilities at exec.
    // Setting them needs privilege and a file system that stores them, so a refusal skips the test
    // instead of failing it.
    if (setxattr(program.c_str(), "security.capability", capability, sizeof(capability), 0) != 0)
        GTEST_SKIP() << "file capabilities cannot be set here, errno " << errno;
    auto child = start(program);
    const auto identity = identify(tokenOf(child));
    EXPECT_TRUE(identity.isTunnelProvider);
    // The capability makes the program a tunnel provider but names no signer, so the digest still
    // does.
    EXPECT_EQ(identity.signer, ProgramFolders::fileKey(program));
}

TEST_F(RunningIdentityTest, AnExecGivesANewVersionAndIdentity) {
    const auto first = copy("home/user/first");
    const auto second = copy("system/bin/second");
    auto child = start(first);
    const auto before = tokenOf(child);
    const auto firstIdentity = identify(before);
    ASSERT_EQ(firstIdentity.path, first.string());

    ASSERT_TRUE(child.execInto(second)) << child.lastLine();
    const auto after = tokenOf(child);
    // An exec keeps the process ID but not the version, so the two tokens must give different
    // process keys, or the second program would be taken for the first.
    EXPECT_EQ(platform::AuditToken::processID(after), platform::AuditToken::processID(before));
    EXPECT_NE(AppIdentity::process(after), AppIdentity::process(before));
    const auto secondIdentity = identify(after);
    EXPECT_EQ(secondIdentity.path, second.string());
    EXPECT_EQ(secondIdentity.identifier, "second");

    // The old token still has its remembered identity; read afresh, it names
    // nothing of the program running now.
    EXPECT_EQ(AppIdentity::cached(before, cache)->path, first.string());
    // An empty cache forces a real reading of the old token. The process still runs, but under a
    // newer version, so path and signer stay empty and the pid is what remains.
    AppIdentity::Cache fresh;
    const auto stale = AppIdentity::fromToken(before, fresh, files);
    EXPECT_FALSE(stale.path);
    EXPECT_FALSE(stale.signer);
    EXPECT_EQ(stale.pid, child.pid());
}

// A new process of a program read before is identified at once from its
// executable's metadata, as the whole reading identifies it, and remembered;
// a system program has no digest to remember.
TEST_F(RunningIdentityTest, ANewProcessOfAProgramReadBeforeIsIdentifiedAtOnce) {
    // Written before the loop, so that it is in place when the third program is first read. The
    // other two programs lie in other folders and are not touched by it.
    folders.file("opt/fenwarden/Info.json", R"({"CFBundleIdentifier":"tech.test.helper"})");
    for (const char* relative : {"home/user/runner", "system/bin/tool", "opt/fenwarden/fenwarden-helper"}) {
        SCOPED_TRACE(relative);
        const auto program = copy(relative);
        auto first = start(program);
        // This whole reading leaves in the cache what the second process of the same program needs
        // to be identified at once.
        ASSERT_TRUE(identify(tokenOf(first)).signer);
        auto second = start(program);
        const auto token = tokenOf(second);
        const auto atOnce = AppIdentity::fromTokenAtOnce(token, cache, files);
        ASSERT_TRUE(atOnce);
        // The comparison needs a cache without this token. With the shared one, fromToken could
        // return what fromTokenAtOnce has just remembered, and the check would compare a value
        // with itself.
        AppIdentity::Cache fresh;
        EXPECT_EQ(*atOnce, AppIdentity::fromToken(token, fresh, files));
        EXPECT_EQ(AppIdentity::cached(token, cache), atOnce) << "remembered";
    }
}

// What only reading a file whole can tell is left to the whole reading, and
// nothing of it is remembered: the digest of a program never read or changed
// since (rewritten in place, or replaced), the desktop entries changed since.
// Once read whole, the program's next process is known at once again.
TEST_F(RunningIdentityTest, AtOnceLeavesWhatNeedsAWholeReadingToIt) {
    const struct {
        const char* label;
        bool readBefore;
        std::function<void(const std::filesystem::path& program)> change;  // after the process read ended
    } cases[] = {
        {"never read", false, [](const auto&) {}},
        {"rewritten in place", true, [](const auto& program) { ASSERT_TRUE(TestProcess::copyTo(program)); }},
        {"replaced", true,
         [this](const auto& program) {
             // Both files are copies of the same helper, so the path gets a different file with
             // the same contents. The change must be noticed all the same.
             std::filesystem::rename(copy("home/user/replacement"), program);
         }},
        {"a desktop entry added", true,
         [this](const auto&) { folders.file("applications/added.desktop", "[Desktop Entry]\nExec=/bin/true\n"); }},
    };
    // The desktop entries are read here, before the first row, so that "never read" fails for want
    // of the program's digest and not because the entries are still unread.
    auto other = start(copy("home/user/other"));
    ASSERT_TRUE(identify(tokenOf(other)).signer) << "the desktop entries read whole";
    int index = 0;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        // Each row has a path of its own, program1 to program4, so nothing remembered for one row
        // helps the next.
        const auto program = copy("home/user/program" + std::to_string(++index));
        // The inner scope ends the earlier process before the change, since Linux refuses to write
        // to the file of a running program.
        if (row.readBefore) {
            auto earlier = start(program);
            ASSERT_TRUE(identify(tokenOf(earlier)).signer);
        }
        row.change(program);
        auto child = start(program);
        const auto token = tokenOf(child);
        EXPECT_FALSE(AppIdentity::fromTokenAtOnce(token, cache, files));
        EXPECT_FALSE(AppIdentity::cached(token, cache)) << "nothing remembered";
        EXPECT_EQ(identify(token).signer, ProgramFolders::fileKey(program));
        auto next = start(program);
        EXPECT_TRUE(AppIdentity::fromTokenAtOnce(tokenOf(next), cache, files)) << "read whole once";
    }
}

TEST_F(RunningIdentityTest, AnEndedProcessGivesNothingOfAnother) {
    auto child = start(copy("home/user/brief"));
    // The token has to be taken while the child still runs; after stop() there is no process to
    // read it from.
    const auto token = tokenOf(child);
    child.stop();
    const auto identity = identify(token);
    EXPECT_FALSE(identity.path);
    EXPECT_FALSE(identity.signer);
    EXPECT_FALSE(identity.identifier);
    EXPECT_TRUE(identity.pid);

    // A token naming a running process with another version: a reused id.
    auto self = platform::AuditToken::make(geteuid(), getpid(), *platform::Process::open(getpid())->version() + 1);
    // Pid and user are right and the process is running, so the version, one above the real one,
    // is what keeps the path empty.
    EXPECT_FALSE(identify(self).path);
}

}  // namespace
