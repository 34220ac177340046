// Replays the list text fuzzing seeds through the fuzz target's checks, so
// the corpus stays readable and what the checks demand holds in CI.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/ListTextFuzzTargets.h"

TEST(ListTextSeeds, EveryFileHoldsTheReadersChecks) {
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FENWARDEN_FIXTURES_DIR "/ListTextSeeds")) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_TRUE(listtextfuzz::fuzzListText(text.str())) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0u);
}
