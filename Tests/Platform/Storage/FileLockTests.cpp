/*
 * Checks that a lock file has one holder at a time, even within one process, and that closing the
 * holder frees it.
 */
#include "Platform/Storage/FileLock.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "Support/TemporaryFolder.h"

TEST(FileLock, HasOneHolderUntilItIsClosed) {
    const testsupport::TemporaryFolder folder("fenwarden-lock");
    const auto file = folder.path() / "daemon.lock";
    auto first = platform::lockFileExclusively(file, 0644);
    ASSERT_TRUE(first);
    // Cleared so that the value checked below must come from the refused attempt.
    errno = 0;
    EXPECT_FALSE(platform::lockFileExclusively(file, 0644));
    EXPECT_EQ(errno, EWOULDBLOCK);
    first->close();
    EXPECT_TRUE(platform::lockFileExclusively(file, 0644));
    EXPECT_FALSE(platform::lockFileExclusively(folder.path() / "missing" / "daemon.lock", 0644));
    EXPECT_EQ(errno, ENOENT);
}
