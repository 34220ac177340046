// Replays the seeds of the process-fact and desktop-entry fuzz targets
// through their checks, so the corpora stay readable and the checks hold in CI.

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "BuildPaths.h"
#include "Fuzz/ProgramIdentityFuzzTargets.h"

namespace {

size_t replay(const std::string& folder, const std::function<bool(std::string_view)>& check) {
    size_t files = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(FENWARDEN_FIXTURES_DIR "/ProgramIdentitySeeds/") + folder)) {
        std::ifstream file(entry.path(), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        EXPECT_TRUE(check(text.str())) << entry.path();
        ++files;
    }
    return files;
}

TEST(ProgramIdentitySeedTest, EverySeedHoldsTheReadersChecks) {
    EXPECT_GT(replay("ProcessStat", programidentityfuzz::fuzzProcessStat), 0u);
    EXPECT_GT(replay("DesktopEntry", programidentityfuzz::fuzzDesktopEntry), 0u);
}

}  // namespace
