// A "config.json" of 16 MiB of "[" at start: the parser stops at the 65th
// bracket, the file counts as unreadable and stays as it is, and the start's
// peak memory grows by the file's bytes, not by a document.

#include <fstream>
#include <string>

#include "FilterStateFixture.h"
#include "Tests/Support/ChildTest.h"
#include "Tests/Support/Sanitizers.h"

namespace fenwarden::testing {
namespace {

constexpr size_t fileLength = size_t(16) << 20;
constexpr long mostGrowth = long(64) << 20;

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

TEST(BoundedJSONTest, AConfigOfBracketsAtStartIsKeptAsideAndCostsLittle) {
    EXPECT_TRUE(testsupport::passesInChild("BoundedJSONChild.DISABLED_ConfigOfBrackets"));
}

}  // namespace
}  // namespace fenwarden::testing
