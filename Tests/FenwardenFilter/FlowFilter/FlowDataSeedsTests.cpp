// Replays the seeds and kept findings of the flow data fuzzer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "BuildPaths.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "Tests/Fuzz/FlowDataFuzzTargets.h"

namespace {

TEST(FlowDataSeedsTest, EverySeedGetsSoundVerdicts) {
    platform::ManualTimeScope time;
    platform::LogCapture logs;
    // The world takes its time from the manual clock, so seeds run without real waiting.
    flowdatafuzz::FlowDataWorld world(time.clock());
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(FENWARDEN_FIXTURES_DIR) + "/FlowDataSeeds")) {
        std::ifstream file(entry.path(), std::ios::binary);
        // Binary mode keeps each byte of the seed as stored.
        const platform::Bytes data(std::istreambuf_iterator<char>(file), {});
        EXPECT_TRUE(world.run(data)) << entry.path();
        ++files;
    }
    // Without this check an empty seeds directory would pass with nothing run; a missing one
    // already throws from directory_iterator.
    EXPECT_GT(files, 0u);
    time.settle();
}

}  // namespace
