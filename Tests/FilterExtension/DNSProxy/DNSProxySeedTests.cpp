// Replays the DNS proxy's fuzzing seeds and kept findings through its readers.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/DNSProxyFuzzTargets.h"

namespace {

// Each file is one input, read whole and given to the fuzz target, which has to return true.
TEST(DNSProxySeeds, EveryFileHoldsTheReadersChecks) {
    const std::filesystem::path folder = std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "WireSeeds/DNSProxy";
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being read as a function declaration.
        const platform::Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(dnsproxyfuzz::fuzzDNSProxy(data)) << entry.path();
        ++files;
    }
    // An empty folder would otherwise pass without checking anything.
    EXPECT_GT(files, 0u);
}

}  // namespace
