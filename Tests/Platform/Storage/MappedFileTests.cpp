/*
 * Checks that a file's contents can be mapped and stay readable after the file is deleted, and
 * that an empty file, a missing one and a folder give no mapping.
 */
#include "Platform/Storage/MappedFile.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "Platform/Storage/Files.h"

namespace fs = std::filesystem;

TEST(MappedFile, MapsRegularFilesThatOutliveTheirPath) {
    std::string pattern = (fs::temp_directory_path() / "fenwarden-mapped-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const fs::path folder = pattern;

    ASSERT_TRUE(platform::writeFileAtomically(folder / "data", std::string_view("mapped bytes")));
    auto mapped = platform::MappedFile::open(folder / "data");
    ASSERT_NE(mapped, nullptr);
    // Deleting removes just the name; the mapping keeps the file's data alive until it is
    // released.
    fs::remove(folder / "data");
    EXPECT_EQ(platform::asText(mapped->bytes()), "mapped bytes");

    ASSERT_TRUE(platform::writeFileAtomically(folder / "empty", std::string_view()));
    // mmap refuses a length of zero, so an empty file cannot be mapped and is reported like one
    // that failed to open.
    EXPECT_EQ(platform::MappedFile::open(folder / "empty"), nullptr);
    EXPECT_EQ(platform::MappedFile::open(folder / "missing"), nullptr);
    EXPECT_EQ(platform::MappedFile::open(folder), nullptr);
    fs::remove_all(folder);
}
