#include "Platform/FileEvents/FolderWatch.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "Platform/Storage/Files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fenwarden-watch-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    // Shared with the watch's callback, which may run after the test ended.
    struct Notices {
        std::mutex lock;
        std::shared_ptr<std::promise<void>> waiting;
    };

    // Makes the change, then waits for the next notice instead of timing it.
    bool noticed(const std::function<void()>& change) {
        auto next = std::make_shared<std::promise<void>>();
        {
            std::lock_guard guard(notices->lock);
            notices->waiting = next;
        }
        change();
        return next->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    std::shared_ptr<FolderWatch> watch(const fs::path& watched) {
        return FolderWatch::make(watched, DispatchQueue("folder-watch-test"), [notices = notices] {
            std::lock_guard guard(notices->lock);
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
    EXPECT_EQ(watch(folder / "missing"), nullptr);
}

}  // namespace
}  // namespace platform
