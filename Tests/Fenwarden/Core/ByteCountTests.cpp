/*
 * Pins the text of byte counts, whose units step by 1000 and whose separators follow the language.
 */
#include "Fenwarden/Core/ByteCount.h"

#include <limits>

#include <gtest/gtest.h>

namespace fenwarden {
namespace {

TEST(ByteCountTest, FileSizes) {
    // 999'499 rounds to 999 KB, but 999'999 would round to 1000 KB and so moves up to 1 MB. Even
    // the largest int64_t stays in TB.
    const struct {
        int64_t bytes;
        const char* language;
        std::string text;
    } cases[] = {
        {0, "en", "0 bytes"},
        {1, "en", "1 byte"},
        {999, "en", "999 bytes"},
        {1000, "en", "1 KB"},
        {999'499, "en", "999 KB"},
        {999'999, "en", "1 MB"},
        {1'500'000, "en", "1.5 MB"},
        {2'345'678'901, "en", "2.35 GB"},
        {std::numeric_limits<int64_t>::max(), "en", "9,223,372.04 TB"},
        {-1'500'000, "en", "-1.5 MB"},
        {1'500'000, "de", "1,5 MB"},
        {2'345'678'901, "de", "2,35 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatByteCount(c.bytes, c.language), c.text) << c.bytes << " " << c.language;
}

}  // namespace
}  // namespace fenwarden
