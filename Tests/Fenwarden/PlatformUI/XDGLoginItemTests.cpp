/*
 * Checks a login item that is kept as a desktop entry file in an autostart folder. Registering
 * writes the entry, unregistering deletes it, and the status follows what the file holds at the
 * time of asking. The tests change the file or its folder directly and then ask the same item
 * again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "Fenwarden/PlatformUI/XDGLoginItem.h"
#include "Platform/Storage/DesktopEntry.h"
#include "Platform/Storage/Files.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

using Status = LoginItem::Status;

class LoginItemTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder scratch{"login-item"};
    // Neither config nor autostart exists yet, so a successful registration has to create both.
    std::filesystem::path autostart = scratch.path() / "config" / "autostart";
    // The space and the quote need escaping in the entry's Exec line; parsing must give back the
    // same path.
    std::filesystem::path program = scratch.path() / "bin dir" / "fen\"warden";
    XDGLoginItem item{autostart, program};
};

TEST_F(LoginItemTest, RegisterAndUnregisterMakeAndDeleteOurEntry) {
    EXPECT_EQ(item.status(), Status::notRegistered);
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), Status::enabled);
    const auto entry = platform::DesktopEntry::parse(platform::readTextFile(item.entryFile()).value_or(""));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->execProgram, program.string()) << "the path survives its space and quote";
    EXPECT_TRUE(item.registerItem()) << "again";
    ASSERT_TRUE(item.unregisterItem());
    EXPECT_EQ(item.status(), Status::notRegistered);
    EXPECT_TRUE(item.unregisterItem()) << "nothing left to delete";
}

TEST_F(LoginItemTest, AnEntryThatIsHiddenOrNotOursIsNotEnabled) {
    ASSERT_TRUE(item.registerItem());
    // The real entry serves as the base text, so the hidden rows differ from it by one appended
    // line.
    const std::string ours = platform::readTextFile(item.entryFile()).value_or("");
    const struct {
        const char* name;
        std::string text;
        // A file that is present but hidden, foreign or unreadable as an entry is disabled;
        // notRegistered is left for when there is no entry.
        Status status;
    } rows[] = {
        {"ours", ours, Status::enabled},
        {"ours, hidden", ours + "Hidden=true\n", Status::disabled},
        {"ours, not hidden", ours + "Hidden=false\n", Status::enabled},
        {"another program", "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --start\n", Status::disabled},
        {"no entry group", "garbage", Status::disabled},
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(platform::writeFileAtomically(item.entryFile(), row.text));
        EXPECT_EQ(item.status(), row.status) << row.name;
    }
    EXPECT_TRUE(item.registerItem()) << "a foreign entry of our name is replaced";
    EXPECT_EQ(item.status(), Status::enabled);
}

TEST_F(LoginItemTest, AnUnwritableFolderRefusesRegistration) {
    if (::geteuid() == 0) {
        // Root writes anywhere: a file where the folder should be stands in.
        std::filesystem::create_directories(autostart.parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(autostart, "not a folder"));
    } else {
        std::filesystem::create_directories(autostart);
        // Without write permission the folder can be listed and entered, but no entry can be
        // created in it.
        std::filesystem::permissions(autostart, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    }
    EXPECT_FALSE(item.registerItem());
    // The failed attempt must leave no entry behind, or the status would no longer be
    // notRegistered.
    EXPECT_EQ(item.status(), Status::notRegistered);
}

}  // namespace
}  // namespace fenwarden
