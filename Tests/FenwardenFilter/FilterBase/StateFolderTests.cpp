/*
 * Exercises the folder that holds the filter's state on a real temporary directory: private modes,
 * whole-file writes, relative paths and backup marks. The larger part is the hold, which closes
 * the block log, moves the files into memory and captures later writes until returnFiles or a
 * ten-minute timer puts them back and calls the flush hook. Time comes from a manual clock, so the
 * timer fires only when a test advances it. The last tests start a write or a log flush from
 * inside the close hook, to race the hold.
 */
#include "FenwardenFilter/FilterBase/StateFolder.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FenwardenFilter/FilterBase/BlockLog.h"
#include "Platform/Storage/Files.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/FileSizeLimit.h"

namespace fs = std::filesystem;
using fenwarden::StateFolder;

namespace {

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 fails on those too. A failed stat is reported, and the zeroed struct then yields mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

std::optional<std::string> contentsOf(const fs::path& path) { return platform::readTextFile(path); }

// Looks at the top level only. Directory iteration has no defined order, so the names are sorted
// before tests compare them with a list.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class StateFolderTest : public testing::Test {
protected:
    // mkdtemp replaces the X characters in place, hence the mutable string. The state folder lies
    // two levels below the scratch folder and is not created here, so creating both levels is left
    // to the code under test.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fenwarden-state-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        folder = scratch / "state" / "Fenwarden";
    }
    void TearDown() override { fs::remove_all(scratch); }

    // Attaches a close hook that notes whether the log folder still exists at that moment, and a
    // flush hook that only counts. Both capture the fixture, so the returned object must not call
    // them after the test ends.
    std::shared_ptr<StateFolder> makeStateFolder() {
        auto files = StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"));
        files->attachBlockLog({[this] { closeCalls.push_back(fs::exists(folder / "log")); }, [this] { ++flushCalls; }});
        return files;
    }

    void write(StateFolder& files, const std::string& relative, std::string_view text) {
        files.writeFile(platform::asBytes(text), folder / relative);
    }

    // Only the test's thread touches these: hooks run on the caller of
    // holdFiles and returnFiles, or on the thread the manual clock waits for.
    platform::ManualTimeScope time;
    platform::LogCapture logs;
    fs::path scratch;
    fs::path folder;
    std::vector<bool> closeCalls;  // whether the log folder was still on disk
    int flushCalls = 0;
};

TEST_F(StateFolderTest, FoldersArePrivateAndCorrectAnExistingOne) {
    auto files = makeStateFolder();
    EXPECT_EQ(modeOf(folder), 0700u);

    fs::create_directories(scratch / "open");
    // Opened to 0755 first, so the 0700 below can only come from correcting an existing folder,
    // not from the mode used at creation.
    fs::permissions(scratch / "open", fs::perms(0755));
    StateFolder::makeFolder(scratch / "open");
    EXPECT_EQ(modeOf(scratch / "open"), 0700u);
    StateFolder::makeFolder(scratch / "a" / "b" / "c");
    EXPECT_EQ(modeOf(scratch / "a" / "b" / "c"), 0700u);
}

TEST_F(StateFolderTest, WriteCreatesFoldersAndRecreatesAMissingStateFolder) {
    auto files = makeStateFolder();
    // The object outlives its folder on disk, so the next write has to create the root again, with
    // its private mode, as well as the subfolder.
    fs::remove_all(folder);
    write(*files, "traffic/2024-01.json", "{}");
    EXPECT_EQ(contentsOf(folder / "traffic" / "2024-01.json"), "{}");
    EXPECT_EQ(modeOf(folder), 0700u);
    write(*files, "traffic/2024-01.json", "{\"a\":1}");
    EXPECT_EQ(contentsOf(folder / "traffic" / "2024-01.json"), "{\"a\":1}");
}

TEST_F(StateFolderTest, WriteFileReportsItsResult) {
    auto files = makeStateFolder();
    // Delivers some bytes and then reports failure. The file must keep its earlier contents, so a
    // partial "half" may never replace them.
    const platform::ContentsWriter givesUp = [](const platform::ByteSink& take) {
        take(platform::asBytes("half"));
        return false;
    };
    EXPECT_TRUE(files->writeFile(platform::asBytes("old"), folder / "traffic" / "2024-01.json"));
    {
        // The text is 21 bytes against a limit of 8, so the write fails midway. The block confines
        // the limit to this one write.
        testsupport::FileSizeLimit limit(8);
        EXPECT_FALSE(files->writeFile(platform::asBytes("more than eight bytes"), folder / "traffic" / "2024-01.json"));
    }
    EXPECT_FALSE(files->writeFile(givesUp, folder / "traffic" / "2024-01.json"));
    EXPECT_EQ(contentsOf(folder / "traffic" / "2024-01.json"), "old");

    files->holdFiles({});
    // During a hold, true means the bytes were taken into memory. The writer that gives up next
    // must leave that copy alone, which is why "held" comes back rather than "half" or "old".
    EXPECT_TRUE(files->writeFile(platform::asBytes("held"), folder / "traffic" / "2024-01.json"));
    EXPECT_FALSE(files->writeFile(givesUp, folder / "traffic" / "2024-01.json"));
    files->returnFiles();
    EXPECT_EQ(contentsOf(folder / "traffic" / "2024-01.json"), "held");
}

TEST_F(StateFolderTest, RelativePaths) {
    auto files = makeStateFolder();
    const fs::path parent = folder.parent_path();
    // Paths are judged after resolving "..", and by whole components: "Fenwarden2" begins with the
    // same letters but lies outside. The folder itself has no relative path, with or without a
    // trailing slash.
    const struct {
        fs::path url;
        std::optional<std::string> relative;
    } cases[] = {
        {folder / "config.json", "config.json"},
        {folder / "log" / "2024-01-01.jsonl", "log/2024-01-01.jsonl"},
        {folder / ".." / "Fenwarden" / "lineage.json", "lineage.json"},
        {folder, std::nullopt},
        {fs::path(folder.string() + "/"), std::nullopt},
        {parent / "Fenwarden2" / "config.json", std::nullopt},
        {parent / "config.json", std::nullopt},
        {folder / ".." / "config.json", std::nullopt},
    };
    for (const auto& example : cases) EXPECT_EQ(files->relativePath(example.url), example.relative) << example.url;

    auto noFolder = StateFolder::make(std::nullopt, platform::Logger("s", "c"));
    EXPECT_EQ(noFolder->relativePath(folder / "config.json"), std::nullopt);
}

TEST_F(StateFolderTest, OnlyTheNamedTopLevelItemsAreKeptOutOfBackups) {
    auto files = makeStateFolder();
    write(*files, "lineage.json", "[]");
    write(*files, "log/2024-01-01.jsonl", "");
    write(*files, "guarded.json", "{}");
    char value[16];
    ssize_t length = getxattr((folder / "lineage.json").c_str(), "user.xdg.robots.backup", value, sizeof value);
    // Some file systems lack user attributes, and then the test can show nothing. errno means
    // something only after a negative length.
    if (length < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user attributes on " << folder;
    // getxattr adds no terminating null, so the string is built from the length. The max keeps a
    // failed call's -1 from turning into a huge size.
    EXPECT_EQ(std::string(value, std::max<ssize_t>(length, 0)), "true");
    EXPECT_GT(getxattr((folder / "log").c_str(), "user.xdg.robots.backup", value, sizeof value), 0);
    // A negative length means the attribute is absent.
    EXPECT_LT(getxattr((folder / "guarded.json").c_str(), "user.xdg.robots.backup", value, sizeof value), 0);
}

TEST_F(StateFolderTest, HoldTakesFilesIntoMemoryAndReturnPutsThemBack) {
    auto files = makeStateFolder();
    write(*files, "config.json", "config");
    write(*files, "log/2024-01-01.jsonl", "day one\n");
    write(*files, "traffic/hours/2024-01-01.json", "hours");
    write(*files, "control-owner", "owner");
    fs::create_directories(folder / "empty");

    files->holdFiles({"control-owner"});
    EXPECT_TRUE(files->filesHeld());
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"control-owner"});
    EXPECT_EQ(closeCalls, std::vector<bool>{true}) << "the block log closes its file before the files go";
    EXPECT_TRUE(logs.contains("removal: files held"));

    // Three kinds of write during a hold: a new file is captured, a file already held is replaced
    // in memory, and a kept name goes straight to disk.
    write(*files, "lineage.json", "captured");
    write(*files, "config.json", "newer config");
    write(*files, "control-owner", "new owner");
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"control-owner"}) << "nothing but kept names reaches the disk";
    EXPECT_EQ(contentsOf(folder / "control-owner"), "new owner");

    files->returnFiles();
    EXPECT_FALSE(files->filesHeld());
    EXPECT_EQ(contentsOf(folder / "config.json"), "newer config");
    EXPECT_EQ(contentsOf(folder / "lineage.json"), "captured");
    EXPECT_EQ(contentsOf(folder / "log" / "2024-01-01.jsonl"), "day one\n");
    EXPECT_EQ(contentsOf(folder / "traffic" / "hours" / "2024-01-01.json"), "hours");
    EXPECT_TRUE(fs::is_directory(folder / "empty")) << "an empty folder comes back too";
    EXPECT_EQ(modeOf(folder / "log"), 0700u);
    EXPECT_EQ(flushCalls, 1);
    EXPECT_TRUE(logs.contains("removal refused: files back"));
}

TEST_F(StateFolderTest, SecondHoldAndReturnWithoutHoldChangeNothing) {
    auto files = makeStateFolder();
    // Without a hold, returning must not even call the flush hook or log a line.
    files->returnFiles();
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(flushCalls, 0);

    write(*files, "config.json", "config");
    files->holdFiles({});
    // Goes around the state folder straight to disk, so a second hold that took files again would
    // remove this text. The return at the end overwrites it with the held "config".
    platform::writeFileAtomically(folder / "config.json", std::string_view("written past the hold"));
    logs.clear();
    files->holdFiles({"lineage.json"});
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_EQ(contentsOf(folder / "config.json"), "written past the hold") << "the second hold took nothing";
    // Only the ignored second hold named this file as kept. Had its list replaced the first one,
    // the write would reach the disk.
    write(*files, "lineage.json", "captured");
    EXPECT_FALSE(fs::exists(folder / "lineage.json")) << "the first hold's kept names still hold";

    files->returnFiles();
    EXPECT_EQ(contentsOf(folder / "config.json"), "config");
}

TEST_F(StateFolderTest, HeldFilesComeBackByThemselvesAfterTenMinutes) {
    auto files = makeStateFolder();
    write(*files, "config.json", "config");
    files->holdFiles({});
    // The limit is 600 seconds: at 599.9 the files are still held, and the last 0.1 brings them
    // back with no call to returnFiles.
    time.advance(599.9);
    EXPECT_TRUE(files->filesHeld());
    EXPECT_FALSE(fs::exists(folder / "config.json"));

    time.advance(0.1);
    EXPECT_FALSE(files->filesHeld());
    EXPECT_EQ(contentsOf(folder / "config.json"), "config");
    EXPECT_TRUE(logs.contains("removal refused: files back"));
}

TEST_F(StateFolderTest, AnEarlierHoldsTimerLeavesALaterHoldAlone) {
    auto files = makeStateFolder();
    write(*files, "config.json", "config");
    // The first hold starts at 0 and its timer is due at 600, but it ends at 100. The second
    // starts at 200 and is due at 800, so the timer at 600 must recognise that its own hold is
    // over.
    files->holdFiles({});
    time.advance(100);
    files->returnFiles();
    time.advance(100);
    files->holdFiles({});

    time.advance(400);  // the first hold's timer fires now
    EXPECT_TRUE(files->filesHeld());
    time.advance(200);  // the second hold's
    EXPECT_FALSE(files->filesHeld());
    EXPECT_EQ(contentsOf(folder / "config.json"), "config");
}

TEST_F(StateFolderTest, WithoutAFolderNothingIsHeld) {
    auto files = StateFolder::make(std::nullopt, platform::Logger("s", "c"));
    files->attachBlockLog({[this] { closeCalls.push_back(true); }, {}});
    // With no folder the hold ends before the close hook is called, and no hold is recorded.
    files->holdFiles({});
    EXPECT_FALSE(files->filesHeld());
    EXPECT_TRUE(closeCalls.empty());
    EXPECT_TRUE(logs.messages().empty());
}

}  // namespace

namespace {

// The hold is made to begin while a writer is at work: the hook that runs
// right before the hold takes the files starts the writer.
class StateFolderHoldTest : public StateFolderTest {
protected:
    // The thread is joined before the scratch folder goes, so it cannot write into a folder being
    // removed. Destroying a joinable std::thread would also terminate the process.
    void TearDown() override {
        if (racer.joinable()) racer.join();
        StateFolderTest::TearDown();
    }
    std::thread racer;
};

TEST_F(StateFolderHoldTest, AWriteRacingTheHoldIsCapturedNotLeftOnDisk) {
    auto files = StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"));
    write(*files, "lineage.json", "old");
    // The write may reach the disk before the files are taken or be captured afterwards. Either
    // order must leave nothing on disk and give back "new".
    files->attachBlockLog({[&] { racer = std::thread([&] { write(*files, "lineage.json", "new"); }); }, [] {}});

    files->holdFiles({});
    racer.join();
    EXPECT_FALSE(fs::exists(folder / "lineage.json"));
    files->returnFiles();
    EXPECT_EQ(contentsOf(folder / "lineage.json"), "new");
}

TEST_F(StateFolderHoldTest, ABlockLogFlushRacingTheHoldLosesNoRecord) {
    auto files = StateFolder::make(folder, platform::Logger("tech.tavrin.fenwarden", "filter"));
    auto log = fenwarden::BlockLog::make(folder / "log", files);
    const auto now = time.clock().now();
    log->append(fenwarden::FilterEvent(now, "x.example", std::nullopt, std::nullopt, std::nullopt, true, 1,
                                       std::nullopt, std::nullopt));
    // What the log's own hooks do, and a flush queued right behind the close.
    files->attachBlockLog({[log] {
                               // The close is synchronous, so the file is closed before the hold
                               // goes on, while the flush is only queued and can run at any point
                               // of the hold.
                               log->queue().sync([&] { log->closeFile(); });
                               log->queue().async([log] { log->flush(); });
                           },
                           [log] {
                               log->queue().async([log] {
                                   log->closeFile();
                                   log->flush();
                               });
                           }});

    files->holdFiles({});
    // An empty synchronous block waits for what was queued before it, so the racing flush has
    // finished before the files return. The second one waits for the return hook's work in the
    // same way.
    log->queue().sync([] {});
    files->returnFiles();
    log->queue().sync([] {});
    const auto text = contentsOf(folder / "log" / (fenwarden::BlockLog::dayName(now) + ".jsonl"));
    ASSERT_TRUE(text);
    // One record was appended, so no newline would mean it was lost and two that it was written
    // twice.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 1) << *text;
    EXPECT_NE(text->find("x.example"), std::string::npos);
    files->attachBlockLog({});  // the hooks hold the log, which holds the folder
}

}  // namespace
