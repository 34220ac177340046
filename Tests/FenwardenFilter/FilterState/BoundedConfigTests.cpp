// What a configuration with 16 MiB of text costs the process's peak memory.
// A "config.json" of 16 MiB of "[" at start: the parser stops at the 65th
// bracket, the file counts as unreadable and stays as it is, and the start's
// peak memory grows by the file's bytes, not by a document. A list of 16 MiB
// applied and saved: the text moves from the configuration handed over into
// the file, and no document text of it is made beside it.

#include <fstream>
#include <string>

#include "FilterStateFixture.h"
#include "Tests/Support/ChildTest.h"
#include "Tests/Support/Sanitizers.h"

namespace fenwarden::testing {
namespace {

constexpr size_t fileLength = size_t(16) << 20;
constexpr long mostGrowth = long(64) << 20;
constexpr long mostSaveGrowth = long(8) << 20;

class BoundedJSONChild : public FilterStateTest {};

TEST_F(BoundedJSONChild, DISABLED_ConfigOfBrackets) {
    StateFolder::makeFolder(folder);
    {
        // In pieces, so the writer's own buffer does not count.
        std::ofstream file(folder / "config.json", std::ios::binary);
        const std::string piece(64 * 1024, '[');
        for (size_t written = 0; written < fileLength; written += piece.size()) file << piece;
    }
    const long before = testsupport::peakResidentBytes();

    EXPECT_EQ(state().settings(), FilterConfig{});
    EXPECT_TRUE(logs.contains("config: unreadable, nothing filtered; the file kept as it is until the app sends "
                              "settings"));
    const long growth = testsupport::peakResidentBytes() - before;
    RecordProperty("peak_growth_KiB", std::to_string(growth / 1024));
    // The sanitizers' own memory would be measured too (Sanitizers.h).
    if (testsupport::peakMemoryMeasured) {
        EXPECT_LT(growth, mostGrowth) << growth / 1024 << " KiB";
    }

    state().setMode(Policy::Mode::off, 60);
    time.settle();
    EXPECT_EQ(std::filesystem::file_size(folder / "config.json"), fileLength);
}

TEST_F(BoundedJSONChild, DISABLED_SaveOfALongList) {
    FilterConfig config;
    config.listMode = Policy::ListMode::allowlist;
    // Made in one allocation: growing it would leave a peak of its own.
    config.linkListText.reserve(fileLength + 16);
    config.linkListText.append("# ").append(fileLength, '-').append("\na.example");
    state();
    const long before = testsupport::peakResidentBytes();

    state().apply(std::move(config));
    time.settle();
    const long growth = testsupport::peakResidentBytes() - before;
    RecordProperty("peak_growth_KiB", std::to_string(growth / 1024));
    EXPECT_GT(std::filesystem::file_size(folder / "config.json"), fileLength);
    if (testsupport::peakMemoryMeasured) {
        EXPECT_LT(growth, mostSaveGrowth) << growth / 1024 << " KiB";
    }
}

TEST(BoundedJSONTest, AConfigOfBracketsAtStartIsKeptAsideAndCostsLittle) {
    EXPECT_TRUE(testsupport::passesInChild("BoundedJSONChild.DISABLED_ConfigOfBrackets"));
}

TEST(BoundedJSONTest, ASavedListIsWrittenWithoutACopyOfIt) {
    EXPECT_TRUE(testsupport::passesInChild("BoundedJSONChild.DISABLED_SaveOfALongList"));
}

}  // namespace
}  // namespace fenwarden::testing
