// Replays the rtnetlink fuzzing seeds and kept findings through their
// readers, so the corpus stays readable and the findings stay fixed in CI.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/NetlinkFuzzTargets.h"

namespace {

TEST(NetlinkSeedTest, EverySeedHoldsTheReadersChecks) {
    size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "WireSeeds/Netlink")) {
        std::ifstream file(entry.path(), std::ios::binary);
        const platform::Bytes data(std::istreambuf_iterator<char>(file), {});
        EXPECT_TRUE(netlinkfuzz::fuzzNetlink(data)) << entry.path();
        ++files;
    }
    EXPECT_GT(files, 0u);
}

}  // namespace
