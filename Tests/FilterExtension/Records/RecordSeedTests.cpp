// Replays every seed of the records fuzzer, so the corpus stays readable and
// kept findings stay fixed in CI.

#include <filesystem>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/RecordFuzzTargets.h"
#include "Platform/Storage/Files.h"

namespace {

TEST(RecordSeeds, EveryFileHoldsTheReadersChecks) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FENWARDEN_FIXTURES_DIR "/RecordSeeds")) {
        const auto text = platform::readTextFile(entry.path());
        ASSERT_TRUE(text.has_value()) << entry.path();
        EXPECT_TRUE(recordfuzz::fuzzRecords(*text)) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0u);
}

}  // namespace
