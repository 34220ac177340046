/*
 * Checks a cache that answers with the digest of an open file and computes it again only when the
 * file is new to it, has changed or was evicted. The fixture supplies a digest function that
 * counts its calls, so a test can tell a cached answer from a fresh one by the counter or by the
 * digest itself.
 */
#include "Platform/Identity/FileDigestCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class FileDigestCacheTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string; it
        // holds the real folder name only afterwards.
        std::string pattern = (fs::temp_directory_path() / "fenwarden-digest-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    fs::path write(const std::string& name, const std::string& contents) {
        const auto path = folder / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        return path;
    }

    std::optional<std::string> digestOf(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        auto digest = cache.digestOf(fd);
        ::close(fd);
        return digest;
    }

    fs::path folder;
    int computed = 0;
    // The digest is the file's size and how many digests came before.
    platform::FileDigestCache cache{[this](int fd) -> std::optional<std::string> {
                                        // A three-byte file digested first gives "3#0". The
                                        // counter makes two computations differ even when the
                                        // sizes agree.
                                        return std::to_string(::lseek(fd, 0, SEEK_END)) + "#" +
                                               std::to_string(computed++);
                                    },
                                    2};
};

TEST_F(FileDigestCacheTest, ComputesEachVersionOfAFileOnce) {
    const auto first = write("a", "one");
    const auto digest = digestOf(first);
    EXPECT_EQ(digestOf(first), digest);
    EXPECT_EQ(computed, 1);

    // The same size and modification time: the change time still moves.
    const auto modified = fs::last_write_time(first);
    // Truncates the same file rather than replacing it, and "two" is as long as "one", so neither
    // the path nor the size gives the change away.
    write("a", "two");
    fs::last_write_time(first, modified);
    EXPECT_NE(digestOf(first), digest);
    EXPECT_EQ(computed, 2);
}

TEST_F(FileDigestCacheTest, ForgetsTheLeastRecentlyUsedBeyondItsCapacity) {
    const auto a = write("a", "a");
    const auto b = write("b", "bb");
    const auto c = write("c", "ccc");
    digestOf(a);
    digestOf(b);
    digestOf(a);  // b is now the least recently used
    // The capacity is two, so c pushes out b. That is why a is still answered from the cache below
    // and b costs a fourth computation.
    digestOf(c);
    EXPECT_EQ(computed, 3);
    digestOf(a);
    EXPECT_EQ(computed, 3);
    digestOf(b);
    EXPECT_EQ(computed, 4);
}

TEST_F(FileDigestCacheTest, UnreadableFileHasNoDigest) {
    platform::FileDigestCache failing([](int) { return std::optional<std::string>(); });
    const auto path = write("a", "a");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(failing.digestOf(fd));
    // An invalid descriptor must also give an empty answer.
    EXPECT_FALSE(failing.digestOf(-1));
    ::close(fd);
}

}  // namespace
