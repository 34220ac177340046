/*
 * Tests how ControlOwner reads, stores and changes the user id that holds control. Parsing and the
 * real account database are tested without the fixture. The other tests give each ControlOwner a
 * setting from a fake account database whose folder lies in a scratch directory, so they can
 * compare the owner in memory with the "control-owner" file. Loading comes before saving, and both
 * run with the owner's lock held.
 */
#include "FilterExtension/Host/ControlOwner.h"

#include <algorithm>

#include <grp.h>

#include <gtest/gtest.h>

#include "Platform/Storage/Files.h"
#include "Platform/Logging/LogCapture.h"
#include "HostTestSupport.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;

TEST(ControlOwnerParse, DigitsWithAnOptionalPlusAreTheOnlyOwners) {
    // An empty owner means the text is rejected. 4294967295 is the largest 32-bit value and still
    // parses; 4294967296 must be rejected and not wrap round to 0, which would name root.
    const struct {
        const char* text;
        std::optional<uid_t> owner;
    } cases[] = {
        {"501\n", 501},
        {"501\n  ", 501},
        {"  \t501\r\n", 501},
        {"+501", 501},
        {"0\n", 0},
        {"4294967295", uid_t(4294967295u)},
        {"4294967296", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"5O1", std::nullopt},
        {"50 1", std::nullopt},
        {"+", std::nullopt},
        {"++501", std::nullopt},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"0x1F5", std::nullopt},
    };
    for (const auto& example : cases) {
        EXPECT_EQ(ControlOwner::parseOwner(example.text), example.owner) << '"' << example.text << '"';
    }
}

class ControlOwnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = makeScratch();
        // A fatal failure here skips the test body. With an empty scratch path the folder would be
        // relative to the working directory.
        ASSERT_FALSE(scratch.empty());
        accounts.folder = scratch / "Fenwarden";
    }
    void TearDown() override { fs::remove_all(scratch); }

    // Takes the lock itself, so call it without holding the lock.
    std::optional<uid_t> loadedOwner(ControlOwner& owner) {
        std::lock_guard guard(owner.lock);
        owner.loadLocked();
        return owner.owner;
    }
    // Empty when there is no file, which is how the tests see that nothing was saved.
    std::optional<std::string> ownerFile() const { return platform::readTextFile(*accounts.folder / "control-owner"); }

    fs::path scratch;
    FakeAccounts accounts;
    platform::LogCapture logs;
};

TEST_F(ControlOwnerTest, TheFileIsReadOncePerProcess) {
    fs::create_directories(*accounts.folder);
    ASSERT_TRUE(platform::writeFileAtomically(*accounts.folder / "control-owner", std::string_view("501\n  ")));
    ControlOwner owner(accounts.setting());
    EXPECT_EQ(loadedOwner(owner), 501u);
    ASSERT_TRUE(platform::writeFileAtomically(*accounts.folder / "control-owner", std::string_view("600\n")));
    EXPECT_EQ(loadedOwner(owner), 501u);
    // A second object has loaded nothing yet, so it reads the new 600 while the first keeps its
    // 501.
    EXPECT_EQ(loadedOwner(*std::make_unique<ControlOwner>(accounts.setting())), 600u);
}

TEST_F(ControlOwnerTest, SavingMakesThePrivateFolderAndTightensAnExistingOne) {
    ControlOwner owner(accounts.setting());
    {
        std::lock_guard guard(owner.lock);
        owner.loadLocked();
        owner.saveLocked(501);
    }
    EXPECT_EQ(ownerFile(), "501\n");
    EXPECT_EQ(modeOf(*accounts.folder), 0700u);

    // Widens the folder so that the next save has a mode to correct, from 0755 back to 0700.
    fs::permissions(*accounts.folder, fs::perms(0755));
    {
        std::lock_guard guard(owner.lock);
        owner.saveLocked(502);
    }
    EXPECT_EQ(ownerFile(), "502\n");
    EXPECT_EQ(modeOf(*accounts.folder), 0700u);
}

TEST_F(ControlOwnerTest, AFailedWriteKeepsTheOwnerInMemory) {
    // A regular file stands where the parent folder should be, so creating the folder fails even
    // for root, whom permissions alone would not stop.
    ASSERT_TRUE(platform::writeFileAtomically(scratch / "plain", std::string_view("not a folder")));
    accounts.folder = scratch / "plain" / "Fenwarden";
    ControlOwner owner(accounts.setting());
    std::lock_guard guard(owner.lock);
    owner.loadLocked();
    owner.saveLocked(501);
    EXPECT_EQ(owner.owner, 501u);
    EXPECT_FALSE(fs::exists(*accounts.folder / "control-owner"));
}

TEST_F(ControlOwnerTest, AnAdministratorIsFoundBeyondTheFirstSlotsOfItsGroupList) {
    accounts.addAdmin(501, 300);
    accounts.addAdmin(502, 5000);  // more than the largest list holds
    accounts.addUser(503);
    ControlOwner owner(accounts.setting());
    EXPECT_TRUE(owner.isAdmin(501));
    // Checked before the next lookups, which would add to the count. A list of 300 overflows 64
    // and 256 slots and fits in 1024.
    EXPECT_EQ(accounts.groupListCalls, 3);  // 64, 256, then 1024 slots
    // This account is an administrator, but its list never fits, so the answer falls back to no.
    EXPECT_FALSE(owner.isAdmin(502));
    EXPECT_FALSE(owner.isAdmin(503));
    EXPECT_FALSE(owner.isAdmin(504));  // no such account
}

TEST_F(ControlOwnerTest, TakingControlNeedsRootOrAnAdministrator) {
    accounts.addAdmin(501);
    accounts.addUser(502);
    const struct {
        const char* who;
        std::optional<uid_t> caller;
        bool takes;
        std::optional<std::string> file;
    } cases[] = {
        {"no connection", std::nullopt, false, std::nullopt},
        {"plain account", 502, false, std::nullopt},
        {"administrator", 501, true, "501\n"},
        {"root", 0, true, "0\n"},
    };
    // One owner serves all cases, so their order matters: the refused callers come first, while no
    // file exists yet.
    ControlOwner owner(accounts.setting());
    for (const auto& example : cases) {
        accounts.caller = example.caller;
        EXPECT_EQ(owner.takeControl(), example.takes) << example.who;
        EXPECT_EQ(ownerFile(), example.file) << example.who;
    }
    EXPECT_EQ(loadedOwner(owner), 0u);
    const auto messages = logs.messages();
    // One message for 501, who takes control when nobody has it, and one for root, who takes it
    // from 501.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "control taken by another account"), 2);
}

TEST(ControlOwnerAccounts, TheAccountDatabaseAnswersForRealAccounts) {
    FakeAccounts fake;
    ControlOwner::Setting setting = fake.setting();
    setting.account = ControlOwner::systemAccount;
    setting.groupList = getgrouplist;
    // root belongs to its own primary group on every machine; no account has
    // the largest user id.
    setting.adminGroup = [] { return ControlOwner::systemGroup("root"); };
    ControlOwner owner(setting);
    EXPECT_EQ(ControlOwner::systemAccount(0), (std::pair<std::string, gid_t>("root", 0)));
    EXPECT_TRUE(owner.isAdmin(0));
    // The next value, 4294967295, is uid_t(-1), which system calls read as "no id".
    EXPECT_FALSE(owner.isAdmin(uid_t(4294967294u)));
    EXPECT_EQ(ControlOwner::systemGroup("no-such-group-fenwarden"), std::nullopt);
}

}  // namespace
}  // namespace fenwarden::testing
