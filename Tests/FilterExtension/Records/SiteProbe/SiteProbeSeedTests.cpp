// Replays the site probe's fuzzing seeds and kept findings through their
// readers, so the corpora stay readable and the findings stay fixed.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/SiteProbeFuzzTargets.h"

namespace {

// A folder bears the name of its reader, and each file in it is run as one input. A missing folder
// throws from directory_iterator, which fails the test as well.
TEST(SiteProbeSeeds, EveryFileHoldsItsReadersChecks) {
    struct Corpus {
        const char* reader;
        std::function<bool(platform::ByteSpan)> run;
    };
    const Corpus corpora[] = {{"SiteReply", siteprobefuzz::fuzzSiteReply}, {"GeoDB", siteprobefuzz::fuzzGeoDB}};
    for (const auto& corpus : corpora) {
        const auto folder = std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "WireSeeds" / corpus.reader;
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            std::ifstream file(entry.path(), std::ios::binary);
            // The empty braces make the end-of-stream iterator, so the whole file is read; binary
            // mode keeps its bytes unchanged.
            const platform::Bytes data(std::istreambuf_iterator<char>(file), {});
            EXPECT_TRUE(corpus.run(data)) << entry.path();
            ++files;
        }
        // Without this count an empty folder would pass, having checked nothing.
        EXPECT_GT(files, 0u) << corpus.reader;
    }
}

// Goes further than the replay above: the seed must build a database that answers a lookup.
// country() gives "DE" in capitals, while the entry holds "de".
TEST(SiteProbeSeeds, TheDatabaseSeedIsADatabase) {
    std::ifstream file(std::filesystem::path(FENWARDEN_FIXTURES_DIR) / "WireSeeds/GeoDB/small.bin", std::ios::binary);
    const platform::Bytes data(std::istreambuf_iterator<char>(file), {});
    auto database = fenwarden::GeoDB::make(data, nullptr, "en");
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->country("10.1.2.3"), "DE");
    EXPECT_EQ(database->entry("10.1.2.3"), (fenwarden::GeoDB::Entry{"de", 64500, "Example", "Berlin"}));
}

}  // namespace
