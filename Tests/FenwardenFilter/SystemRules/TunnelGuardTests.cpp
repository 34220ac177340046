#include "FenwardenFilter/SystemRules/TunnelGuard.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

using fenwarden::TunnelGuard;

namespace {

TEST(TunnelGuardTest, HoldsEntriesWhenAnyTableHasOne) {
    TunnelGuard guard;
    EXPECT_FALSE(guard.holdsEntries());
    guard.open["10.0.0.1"] = 1;
    EXPECT_TRUE(guard.holdsEntries());
    guard.open.clear();
    guard.lingering["10.0.0.1"] = platform::Date{5};
    EXPECT_TRUE(guard.holdsEntries());
    guard.lingering.clear();
    guard.inherited["10.0.0.1"] = {TunnelGuard::Owner{7, 9}};
    EXPECT_TRUE(guard.holdsEntries());
}

// The start time as the process table shows it: field 22 of the stat line,
// counted after the command name's closing parenthesis.
uint64_t ownStartTime() {
    std::ifstream file("/proc/self/stat");
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int index = 3; index < 22; ++index) fields >> field;
    uint64_t started = 0;
    fields >> started;
    return started;
}

TEST(TunnelGuardTest, AnOwnerRunsOnlyWithItsIdAndStartTime) {
    const int32_t self = int32_t(getpid());
    const uint64_t started = ownStartTime();
    EXPECT_TRUE((TunnelGuard::Owner{self, started}.stillRuns()));
    EXPECT_FALSE((TunnelGuard::Owner{self, started + 1}.stillRuns()));
    EXPECT_FALSE((TunnelGuard::Owner{0, started}.stillRuns()));
    EXPECT_FALSE((TunnelGuard::Owner{-1, started}.stillRuns()));
}

}  // namespace
