/*
 * Runs a TamselWatch against a fake system, a temporary folder and a real child process that plays
 * the sibling. A test writes the config, memory or running file, hands an event batch to the
 * handler the watch registered, and then asks protecting(). The watch works on its own queue, so
 * tests go through settle() or deliver() and look at results only after that work is done.
 * Captured log records and the change callback show how often the answer flipped, not just what it
 * is at the end.
 */
#include "FilterExtension/Host/TamselWatch.h"

#include <chrono>
#include <future>

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Logging/LogCapture.h"
#include "Platform/Storage/Files.h"
#include "Support/BlockedChild.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden::testing {
namespace {

namespace fs = std::filesystem;
using Batch = platform::FolderWatch::Batch;

// Has nothing to do, because events come through the handler kept in FakeSystem. The watch only
// needs a non-null stream to take the folder as watched.
class FakeStream final : public TamselWatch::Stream {};

// The system as the watch sees it: one sibling process among the listed ids,
// and folder watches whose events the test hands in.
class FakeSystem final : public TamselWatch::Neighbours {
public:
    std::vector<int32_t> allPIDs() override { return pids; }
    // Requiring a valid descriptor as well as the right id means the watch must have opened the
    // process before it asks who it is.
    bool isSibling(int32_t pid, int pidfd) override { return pid == sibling && pidfd >= 0; }
    std::unique_ptr<TamselWatch::Stream> watchFolder(const fs::path& folder, const platform::DispatchQueue&,
                                                     Events handler) override {
        // Null tells the watch that the folder can't be watched. A refused folder is not recorded,
        // so `watched` lists successful watches only.
        if (refuse) return nullptr;
        watched.push_back(folder);
        // Only the newest handler is kept, so after the watch moves to another folder, deliver()
        // speaks for that folder.
        events = std::move(handler);
        return std::make_unique<FakeStream>();
    }

    std::vector<int32_t> pids;
    int32_t sibling = -1;
    bool refuse = false;
    std::vector<fs::path> watched;
    Events events;
};

class TamselWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(child.pid, 0);
        // Only a probe, closed again at once: where the kernel or a sandbox refuses pidfd_open,
        // the sibling can't be followed, and skipping in SetUp keeps the test body from running.
        const int pidfd = int(::syscall(SYS_pidfd_open, child.pid, 0));
        if (pidfd < 0) GTEST_SKIP() << "pidfd_open is refused here";
        ::close(pidfd);
        // Process 1 is listed but is not the sibling, which lets a test name a listed process that
        // must still be turned down.
        system.pids = {1, child.pid};
        system.sibling = child.pid;
        fs::create_directories(data);
        watch = std::make_shared<TamselWatch>(TamselWatch::Folders{data, folder.path() / "install"}, system);
        watch->changed = [this] { ++changes; };
    }

    // An empty block run synchronously returns once the work queued before it is done, so whatever
    // start() queued has taken effect.
    void settle() { watch->queue.sync([] {}); }
    void started() {
        watch->start();
        settle();
    }
    // The folder's events as the stream hands them over, on the watch's queue.
    void deliver(const Batch& batch) {
        watch->queue.sync([&] { system.events(batch); });
    }
    void changedFile(const fs::path& path) { deliver(Batch{{path.string()}}); }

    void write(const fs::path& path, std::string_view text) {
        ASSERT_TRUE(platform::writeFileAtomically(path, text));
    }
    // Without a marker the running file is left unwritten, so a test can supply its own variants.
    void writeSibling(std::string_view config, std::optional<std::string> marker) {
        write(watch->configURL(), config);
        if (marker) write(watch->runningURL(), *marker);
    }
    std::string pidText() const { return std::to_string(child.pid); }
    // Matches part of a message. "Fenwarden Tamsel protects" does not also count the "doesn't
    // protect" lines, so the two directions can be counted apart.
    size_t logged(std::string_view text) const {
        size_t count = 0;
        for (const auto& record : log.records()) {
            count += record.category == "tamsel" && record.message.find(text) != std::string::npos;
        }
        return count;
    }

    platform::LogCapture log;
    testsupport::TemporaryFolder folder{"fenwarden-tamsel"};
    fs::path data = folder.path() / "data";
    // Stands in for the sibling's filter process.
    BlockedChild child;
    FakeSystem system;
    // Declared after `system`, which it keeps using while tests change it, so the fixture lets go
    // of the watch first.
    std::shared_ptr<TamselWatch> watch;
    std::atomic<int> changes{0};
};

constexpr std::string_view blockList = R"({"mode":"enforce","listMode":"blocklist"})";

TEST_F(TamselWatchTest, TheAncestorIsWatchedUntilTheDataFolderAppears) {
    fs::remove(data);
    const fs::path deep = data / "deeper";
    watch = std::make_shared<TamselWatch>(TamselWatch::Folders{deep, folder.path() / "install"}, system);
    started();
    EXPECT_EQ(system.watched, std::vector<fs::path>{folder.path()});
    EXPECT_FALSE(watch->protecting());

    fs::create_directories(deep);
    write(deep / "config.json", blockList);
    write(deep / "running", pidText());
    // The data folder already exists by now, but an event for an unrelated name must not make the
    // watch look for it. Only the event for `data`, the first step on the way down to `deep`,
    // does.
    changedFile(folder.path() / "elsewhere");
    EXPECT_EQ(system.watched.size(), 1u);

    changedFile(data);
    EXPECT_EQ(system.watched, (std::vector<fs::path>{folder.path(), deep}));
    // Config and marker were written before the watch moved, so it must read them on arrival; no
    // later event would announce them.
    EXPECT_TRUE(watch->protecting());
    EXPECT_EQ(logged("Fenwarden Tamsel protects: the full version steps aside"), 1u);
}

TEST_F(TamselWatchTest, TheSiblingProtectsByItsModeListAndDecisions) {
    struct Case {
        const char* config;
        const char* memory;
        bool protects;
    };
    // An enforced block list protects by itself. An enforced white list protects only once some
    // client is "allowed": "ignored" decisions, or a memory file that can't be parsed, don't
    // count. Modes other than enforce, or a missing listMode, don't protect.
    const Case cases[] = {
        {R"({"mode":"enforce","listMode":"blocklist"})", "{}", true},
        {R"({"mode":"enforce","listMode":"allowlist"})", "{}", false},
        {R"({"mode":"enforce","listMode":"allowlist"})", R"({"clientDecisions":{"a":"ignored"}})", false},
        {R"({"mode":"enforce","listMode":"allowlist"})", R"({"clientDecisions":{"a":"ignored","b":"allowed"}})", true},
        {R"({"mode":"enforce","listMode":"allowlist"})", "not JSON", false},
        {R"({"mode":"enforce"})", "{}", false},
        {R"({"mode":"observe","listMode":"blocklist"})", "{}", false},
        {R"({"mode":"off","listMode":"blocklist"})", "{}", false},
    };
    write(watch->runningURL(), pidText());
    started();
    for (const auto& row : cases) {
        write(watch->memoryURL(), row.memory);
        write(watch->configURL(), row.config);
        // The event names only the config, yet the memory must be read again too: the third and
        // fourth rows differ in nothing but their memory.
        changedFile(watch->configURL());
        EXPECT_EQ(watch->protecting(), row.protects) << row.config << " " << row.memory;
    }
    // Start finds a marker but no config, and unreadable settings protect, so that is the first
    // change. The second row ends protection, the fourth restores it and the fifth ends it again:
    // four changes, two in each direction. Rows that repeat the previous answer log nothing.
    EXPECT_EQ(logged("Fenwarden Tamsel protects"), 2u);
    EXPECT_EQ(logged("Fenwarden Tamsel doesn't protect: the full version filters"), 2u);
    EXPECT_EQ(changes, 4);
}

TEST_F(TamselWatchTest, OnlyAMarkerOfExactlyTheProcessIdCounts) {
    // The accepted marker comes last, so no rejected one can pass on protection left over from an
    // earlier row.
    const std::pair<std::string, bool> markers[] = {
        {pidText() + "\n", false}, {std::string(1, ' ').append(pidText()), false}, {"", false},
        {std::string(100000, '7'), false}, {"1", false}, {pidText(), true},
    };
    writeSibling(blockList, std::nullopt);
    started();
    for (const auto& [marker, protects] : markers) {
        write(watch->runningURL(), marker);
        changedFile(watch->runningURL());
        // Shortened so that a failure doesn't print the marker of 100000 digits.
        EXPECT_EQ(watch->protecting(), protects) << marker.substr(0, 20);
    }
    fs::remove(watch->runningURL());
    changedFile(watch->runningURL());
    EXPECT_FALSE(watch->protecting());
}

// Settings that can't be read count as protecting while the sibling runs. The second event finds
// the same broken JSON and adds no log line; removing the file is a new reason and adds one.
TEST_F(TamselWatchTest, UnreadableSettingsProtectAndAreLoggedOncePerReason) {
    writeSibling("{\"mode\":", pidText());
    started();
    EXPECT_TRUE(watch->protecting());
    changedFile(watch->configURL());
    EXPECT_EQ(logged("Fenwarden Tamsel's settings unreadable: "), 1u);

    fs::remove(watch->configURL());
    changedFile(watch->configURL());
    EXPECT_TRUE(watch->protecting());
    EXPECT_EQ(logged("Fenwarden Tamsel's settings unreadable: "), 2u);

    write(watch->configURL(), R"({"mode":"observe"})");
    changedFile(watch->configURL());
    EXPECT_FALSE(watch->protecting());
}

TEST_F(TamselWatchTest, StartingTwiceKeepsOneWatchAndOtherEventsAreIgnored) {
    writeSibling(blockList, pidText());
    watch->start();
    watch->start();
    settle();
    EXPECT_EQ(system.watched, std::vector<fs::path>{data});
    EXPECT_TRUE(watch->protecting());

    write(watch->configURL(), R"({"mode":"observe"})");
    // The config on disk no longer protects, but an event for another file must not cause a read,
    // so the old answer stands.
    changedFile(data / "other.json");
    EXPECT_TRUE(watch->protecting());
    // Lost events, or the folder gone and back: everything is read again.
    deliver(Batch{{}, true, false});
    EXPECT_FALSE(watch->protecting());
    write(watch->configURL(), blockList);
    deliver(Batch{{}, false, true});
    EXPECT_TRUE(watch->protecting());
    // The first entry is from the two starts together; the second shows that the batches above
    // made the watch set up the same folder anew.
    EXPECT_EQ(system.watched, (std::vector<fs::path>{data, data}));
}

// A refused folder must not leave the watch marked as started, or the second start would be
// ignored like a repeated one.
TEST_F(TamselWatchTest, AFolderThatCannotBeWatchedIsTriedAgainAtTheNextStart) {
    system.refuse = true;
    started();
    EXPECT_EQ(logged("can't watch " + data.string()), 1u);
    system.refuse = false;
    started();
    EXPECT_EQ(system.watched, std::vector<fs::path>{data});
}

TEST_F(TamselWatchTest, TheSiblingsExitEndsItsProtection) {
    writeSibling(blockList, pidText());
    std::promise<void> ended;
    // Set before start(), so the queue can't call it while it is being replaced. The change to
    // protecting is passed over; the change away may come only once, since a second set_value
    // would throw.
    watch->changed = [&ended, this] {
        if (!watch->protecting()) ended.set_value();
    };
    started();
    ASSERT_TRUE(watch->protecting());

    // The marker still names the child and no folder event is delivered, so only the process's
    // exit can end the protection.
    child.end();
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(watch->protecting());
    EXPECT_EQ(logged("Fenwarden Tamsel doesn't protect"), 1u);
}

TEST_F(TamselWatchTest, AProcessThatIsNotTheSiblingIsNeverTaken) {
    writeSibling(blockList, pidText());
    system.sibling = -1;
    // The marker names a live, listed process that isSibling() turns down. Ids 0 and 999999999
    // can't be opened as processes and must simply be passed over.
    system.pids = {0, 1, 999999999, child.pid};
    started();
    EXPECT_FALSE(watch->protecting());
}

}  // namespace
}  // namespace fenwarden::testing
