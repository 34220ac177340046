/*
 * Runs FolderWatch against a real temporary folder and checks which changes reach its callbacks. A
 * test starts a watch, changes the folder, then blocks until the matching notice or batch arrives,
 * giving up after 20 seconds. A callback can outlive its test, so the two meet in heap state that
 * has its own lock and is held through shared pointers on both sides. The record parser is tested
 * without a folder, on inotify records built by hand.
 */
#include "Platform/FileEvents/FolderWatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <future>

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include "Platform/Storage/Files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fenwarden-watch-XXXXXX").string();
        // mkdtemp writes the unique name over the six X's, so the pattern has to be a writable
        // string and is the real path afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Shared with the watch's callback, which may run after the test ended.
    struct Notices {
        std::mutex lock;
        // Promise for the change being waited for. While it is null, a notice is dropped.
        std::shared_ptr<std::promise<void>> waiting;
    };

    // Makes the change, then waits for the next notice instead of timing it.
    bool noticed(const std::function<void()>& change) {
        auto next = std::make_shared<std::promise<void>>();
        {
            std::lock_guard guard(notices->lock);
            // The promise is in place before the change is made, so a notice that comes at once
            // still finds it.
            notices->waiting = next;
        }
        change();
        return next->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    std::shared_ptr<FolderWatch> watch(const fs::path& watched) {
        // The capture copies the shared pointer instead of `this`, so a late callback does not
        // reach into a destroyed fixture.
        return FolderWatch::make(watched, DispatchQueue("folder-watch-test"), [notices = notices] {
            std::lock_guard guard(notices->lock);
            // One change can bring several notices. Taking the promise out leaves null behind, so
            // the first notice fulfils it and the rest pass by; a second set_value on the same
            // promise would throw.
            if (notices->waiting) std::exchange(notices->waiting, nullptr)->set_value();
        });
    }

    fs::path folder;
    std::shared_ptr<Notices> notices = std::make_shared<Notices>();
};

TEST_F(FolderWatchTest, WritesReplacementsAndRemovalsAreNoticed) {
    auto watching = watch(folder);
    ASSERT_TRUE(watching);
    EXPECT_TRUE(noticed([&] { writeFileAtomically(folder / "filter.json", std::string_view("{}")); }));
    EXPECT_TRUE(noticed([&] { writeFileAtomically(folder / "filter.json", std::string_view("{\"a\":1}")); }));
    EXPECT_TRUE(noticed([&] { fs::remove(folder / "filter.json"); }));
}

TEST_F(FolderWatchTest, AFolderThatDoesNotExistCannotBeWatched) {
    // A failed start shows as a null pointer, which is why the other tests assert the watch before
    // they change anything.
    EXPECT_EQ(watch(folder / "missing"), nullptr);
}

// Collects the batches of a gathering watch; the test waits for the one it
// expects instead of timing it.
class GatheredBatches {
public:
    std::function<void(const FolderWatch::Batch&)> handler() {
        return [state = state](const FolderWatch::Batch& batch) {
            std::lock_guard guard(state->lock);
            state->batches.push_back(batch);
            state->arrived.notify_all();
        };
    }
    // Waits for a batch that passes `test`; false when none came.
    bool awaits(const std::function<bool(const FolderWatch::Batch&)>& test) {
        std::unique_lock guard(state->lock);
        // The predicate is checked before the first wait and scans the batches kept so far, so one
        // that arrived before this call counts too. `test` runs with the lock held and must not
        // call back into this object.
        return state->arrived.wait_for(guard, std::chrono::seconds(20), [&] {
            for (const auto& batch : state->batches) {
                if (test(batch)) return true;
            }
            return false;
        });
    }
    std::vector<std::string> paths() {
        std::lock_guard guard(state->lock);
        std::vector<std::string> all;
        for (const auto& batch : state->batches) all.insert(all.end(), batch.paths.begin(), batch.paths.end());
        return all;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable arrived;
        std::vector<FolderWatch::Batch> batches;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

// Compares whole path strings, so `path` must be spelled as the watch spells it, starting with the
// folder it was given.
bool names(const FolderWatch::Batch& batch, const fs::path& path) {
    return std::find(batch.paths.begin(), batch.paths.end(), path.string()) != batch.paths.end();
}

TEST_F(FolderWatchTest, GatheredBatchesNameTheEntriesThatChanged) {
    GatheredBatches batches;
    auto watching = FolderWatch::gathering(folder, DispatchQueue("folder-watch-test"), 0, batches.handler());
    ASSERT_TRUE(watching);
    const struct {
        const char* label;
        std::function<void()> change;
        std::vector<fs::path> named;
    } steps[] = {
        {"created", [&] { ASSERT_TRUE(writeFileAtomically(folder / "a", std::string_view("1"))); }, {folder / "a"}},
        {"renamed", [&] { fs::rename(folder / "a", folder / "b"); }, {folder / "a", folder / "b"}},
        {"removed", [&] { fs::remove(folder / "b"); }, {folder / "b"}},
        {"folder made", [&] { fs::create_directory(folder / "sub"); }, {folder / "sub"}},
    };
    for (const auto& step : steps) {
        step.change();
        // Each path is awaited on its own, because the old and the new name of a rename may come
        // in different batches.
        for (const auto& path : step.named) {
            EXPECT_TRUE(batches.awaits([&](const FolderWatch::Batch& batch) { return names(batch, path); }))
                << step.label << " " << path;
        }
    }
    // Not recursive: what happens inside the subfolder is not told.
    ASSERT_TRUE(writeFileAtomically(folder / "sub" / "inner", std::string_view("1")));
    fs::remove(folder / "c");
    // This write comes after the one to "inner" and serves as a marker: once "c" has been told, a
    // notice about "inner" would have been gathered too, so the zero count below is not just a
    // matter of looking too early.
    ASSERT_TRUE(writeFileAtomically(folder / "c", std::string_view("1")));
    EXPECT_TRUE(batches.awaits([&](const FolderWatch::Batch& batch) { return names(batch, folder / "c"); }));
    const auto seen = batches.paths();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), (folder / "sub" / "inner").string()), 0);
}

TEST_F(FolderWatchTest, TheWatchedFolderGoingEndsTheWatch) {
    // Each round has its own folder and its own batches, so the end of the first watch cannot
    // satisfy the wait of the second.
    for (const bool moved : {false, true}) {
        const fs::path watched = folder / (moved ? "moved" : "removed");
        fs::create_directory(watched);
        GatheredBatches batches;
        auto watching = FolderWatch::gathering(watched, DispatchQueue("folder-watch-test"), 0, batches.handler());
        ASSERT_TRUE(watching);
        if (moved) {
            fs::rename(watched, folder / "elsewhere");
        } else {
            fs::remove(watched);
        }
        EXPECT_TRUE(batches.awaits([](const FolderWatch::Batch& batch) { return batch.folderGone; })) << moved;
    }
}

TEST_F(FolderWatchTest, KernelRecordsAreReadWithinTheirBytes) {
    const auto record = [](uint32_t mask, std::string_view name) {
        // Pads the name to a multiple of 16 with at least one zero byte behind it: "a" takes 16
        // bytes, a name of 16 characters takes 32. An empty name takes none, as in records about
        // the watched folder itself.
        const size_t padded = name.empty() ? 0 : (name.size() / 16 + 1) * 16;
        inotify_event event{1, mask, 0, uint32_t(padded)};
        Bytes bytes(sizeof event + padded, 0);
        std::memcpy(bytes.data(), &event, sizeof event);
        std::memcpy(bytes.data() + sizeof event, name.data(), name.size());
        return bytes;
    };
    const auto joined = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    using Batch = FolderWatch::Batch;
    const fs::path base = "/watched";
    const Bytes full = joined({record(IN_CREATE, "a"), record(IN_Q_OVERFLOW, ""), record(IN_DELETE_SELF, "")});
    // One buffer with three records gives one batch: the created entry's path, the overflow flag
    // and the flag for the folder being gone.
    EXPECT_EQ(FolderWatch::batchOf(base, full), (Batch{{"/watched/a"}, true, true}));
    const Bytes named = record(IN_MOVED_TO, "config.json");
    // The record is 32 bytes, a 16-byte header and "config.json" padded to 16. With 31 bytes the
    // name runs past the end, with 5 not even the header fits; both must give an empty batch
    // instead of a read beyond the span.
    EXPECT_EQ(FolderWatch::batchOf(base, ByteSpan(named).first(named.size() - 1)), Batch{});
    EXPECT_EQ(FolderWatch::batchOf(base, ByteSpan(named).first(5)), Batch{});
    // IN_IGNORED tells that the kernel dropped the watch, so it counts as the folder being gone
    // even without IN_DELETE_SELF.
    EXPECT_EQ(FolderWatch::batchOf(base, joined({record(IN_IGNORED, "")})), (Batch{{}, false, true}));
}

}  // namespace
}  // namespace platform
