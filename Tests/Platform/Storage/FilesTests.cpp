/*
 * Checks the file helpers against real files in a temporary folder: atomic writes, reads with a
 * size limit, folder creation, the backup mark and removal. Several tests list the folder after a
 * write, successful or failed, because a temporary file left behind would show up there. Limits on
 * file size and a fixed umask are set through scoped objects, so they end with their block.
 */
#include "Platform/Storage/Files.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/FileSizeLimit.h"

namespace fs = std::filesystem;
using platform::readTextFile;
using platform::writeFileAtomically;
using testsupport::FileSizeLimit;

namespace {

// Gives each test a fresh folder of its own and removes it with its contents afterwards.
class FilesTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fenwarden-files-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the folder's name is known only after
        // this call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // The order of a directory listing is unspecified; comparing with a list is sound here because
    // the tests expect a single name.
    std::vector<std::string> folderNames() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        return names;
    }

    fs::path folder;
};

// Keeps the permission bits along with setuid, setgid and sticky, and drops the file type.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Sets the process-wide umask and restores the previous one at the end of the scope, so expected
// modes do not depend on the environment of the test run.
class Umask {
public:
    explicit Umask(mode_t mask) : saved(umask(mask)) {}
    ~Umask() { umask(saved); }

private:
    mode_t saved;
};

}  // namespace

TEST_F(FilesTest, WritesAndReplacesWholeFiles) {
    fs::path file = folder / "config.json";
    EXPECT_TRUE(writeFileAtomically(file, std::string_view("{\"mode\":\"off\"}")));
    EXPECT_EQ(readTextFile(file), "{\"mode\":\"off\"}");
    EXPECT_TRUE(writeFileAtomically(file, platform::Bytes{'{', '}'}));
    EXPECT_EQ(readTextFile(file), "{}");
    EXPECT_TRUE(writeFileAtomically(file, std::string_view()));
    EXPECT_EQ(readTextFile(file), "");
    // The writer hands over its contents in pieces and its result decides whether the file is
    // replaced; `&&` stops at the first piece that is refused.
    EXPECT_TRUE(writeFileAtomically(file, [](const platform::ByteSink& take) {
        return take(platform::asBytes("{\"mode\":")) && take(platform::asBytes("\"on\"}"));
    }));
    EXPECT_EQ(readTextFile(file), "{\"mode\":\"on\"}");
    EXPECT_EQ(folderNames(), std::vector<std::string>{"config.json"});
}

TEST_F(FilesTest, AFailedWriteLeavesTheOldFileWhole) {
    fs::path file = folder / "memory.json";
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("old contents")));
    {
        // With 64 bytes allowed, the write of 4096 breaks off partway, after some data may have
        // reached the disk.
        FileSizeLimit limit(64);
        EXPECT_FALSE(writeFileAtomically(file, std::string(4096, 'x')));
    }
    // Here the bytes are accepted but the writer itself gives up, which must discard them.
    EXPECT_FALSE(writeFileAtomically(file, [](const platform::ByteSink& take) {
        take(platform::asBytes("half of it"));
        return false;
    }));
    EXPECT_EQ(readTextFile(file), "old contents");
    EXPECT_EQ(folderNames(), std::vector<std::string>{"memory.json"});
}

TEST_F(FilesTest, ReportsFailuresWithoutLeavingTemporaryFiles) {
    EXPECT_FALSE(writeFileAtomically(folder / "missing" / "file", std::string_view("x")));

    // The rename itself fails when a folder with files stands in the way.
    fs::path blocked = folder / "blocked";
    fs::create_directories(blocked / "inside");
    EXPECT_FALSE(writeFileAtomically(blocked, std::string_view("x")));
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_EQ(folderNames(), std::vector<std::string>{"blocked"});
}

TEST_F(FilesTest, GivesNewFilesTheirMode) {
    Umask mask(022);
    struct Case {
        std::optional<mode_t> mode;
        mode_t expected;
    } cases[] = {{std::nullopt, 0644}, {0600, 0600}, {0640, 0640}, {0666, 0666}};
    fs::path file = folder / "guarded.json";
    for (const auto& c : cases) {
        // The same file is replaced each time, so the mode must also change on replacement and not
        // be kept from the old file.
        ASSERT_TRUE(writeFileAtomically(file, std::string_view("x"), c.mode));
        EXPECT_EQ(modeOf(file), c.expected) << std::oct << c.mode.value_or(0);
    }
}

TEST_F(FilesTest, ReadsWithinALimit) {
    fs::path file = folder / "list.txt";
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("0123456789")));
    EXPECT_EQ(readTextFile(file, 10), "0123456789");
    // The limit is inclusive: ten bytes pass a limit of 10 and fail one of 9, with no shortened
    // text returned.
    EXPECT_EQ(readTextFile(file, 9), std::nullopt);
    EXPECT_EQ(platform::readFile(file), (platform::Bytes{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(readTextFile(folder / "absent"), std::nullopt);
    EXPECT_EQ(readTextFile(folder), std::nullopt);
    // Kernel files report no size and are read to their end all the same.
    auto status = readTextFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
    // As no size is known beforehand, the limit has to be enforced while reading.
    EXPECT_EQ(readTextFile("/proc/self/status", 8), std::nullopt);
}

TEST_F(FilesTest, MakesFoldersWithTheirModeEvenWhenTheyExist) {
    Umask mask(022);
    fs::path state = folder / "lib" / "fenwarden";
    EXPECT_TRUE(platform::makeFolder(state, 0700));
    EXPECT_EQ(modeOf(state), 0700u);
    // The requested mode goes to the last folder; a parent made on the way gets the default, 0777
    // less 022.
    EXPECT_EQ(modeOf(folder / "lib"), 0755u);

    fs::path existing = folder / "existing";
    ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
    EXPECT_TRUE(platform::makeFolder(existing, 0700));
    EXPECT_EQ(modeOf(existing), 0700u);

    fs::path file = folder / "file";
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("x"), 0644));
    // A file in the way is an error, and its mode must not be touched by the attempt.
    EXPECT_FALSE(platform::makeFolder(file, 0700));
    EXPECT_EQ(modeOf(file), 0644u);
}

TEST_F(FilesTest, MarksItemsAsExcludedFromBackups) {
    fs::path log = folder / "log";
    fs::create_directory(log);
    platform::excludeFromBackup(log);
    platform::excludeFromBackup(folder / "absent");  // ignored

    char value[16] = {};
    ssize_t length = getxattr(log.c_str(), "user.xdg.robots.backup", value, sizeof value);
    // Some file systems do not support user attributes; there the test is skipped rather than
    // failed.
    if (length < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes on " << folder;
    // A failed read gives -1, which is raised to 0 so that it compares as empty text instead of
    // becoming a huge length.
    EXPECT_EQ(std::string(value, size_t(std::max<ssize_t>(length, 0))), "true");
}

TEST_F(FilesTest, RemovesFilesAndToleratesAbsence) {
    fs::path file = folder / "running";
    ASSERT_TRUE(writeFileAtomically(file, std::string_view("")));
    EXPECT_TRUE(platform::removeFile(file));
    EXPECT_FALSE(fs::exists(file));
    // Removing a file that is already gone counts as success, but a folder is refused.
    EXPECT_TRUE(platform::removeFile(file));
    EXPECT_FALSE(platform::removeFile(folder));
}
