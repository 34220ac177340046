#include "FenwardenFilter/FilterBase/FilterEnvironment.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenFilter/FilterBase/FilterLog.h"

using fenwarden::FilterAddOn;
using fenwarden::FilterEnvironment;
using fenwarden::FilterLog;

namespace {

// The environment is configured once per process, so every case runs in a
// fresh child: "threadsafe" death tests re-run the test binary instead of
// forking a parent that other tests may have configured.
class FilterEnvironmentTest : public testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    static FilterEnvironment sample() {
        return FilterEnvironment{"tech.tavrin.fenwarden", "/var/lib/fenwarden", {"fenwarden.example"}, false,
                                 "anchor apple generic"};
    }
};

class YieldingAddOn : public FilterAddOn {
public:
    bool yields() const override { return true; }
};

// Exits 0 when `check` holds; a failed check aborts, so the child's exit
// status carries the verdict back to the parent.
void exitWithVerdict(bool check) {
    if (!check) std::abort();
    std::exit(0);
}

TEST_F(FilterEnvironmentTest, ConfiguringTwiceStopsTheProcess) {
    EXPECT_DEATH(
        {
            FilterEnvironment::configure(sample(), nullptr);
            FilterEnvironment::configure(sample(), nullptr);
        },
        "");
}

TEST_F(FilterEnvironmentTest, ReadingBeforeConfiguringStopsTheProcess) {
    EXPECT_DEATH(FilterEnvironment::current(), "");
    EXPECT_DEATH(FilterLog::main(), "");
}

TEST_F(FilterEnvironmentTest, AddOnBeforeConfiguringIsNoneAndDoesNotStop) {
    EXPECT_EXIT(exitWithVerdict(FilterEnvironment::addOn() == nullptr), testing::ExitedWithCode(0), "");
}

TEST_F(FilterEnvironmentTest, ConfiguredValuesAreReadBack) {
    EXPECT_EXIT(
        {
            auto addOn = std::make_shared<YieldingAddOn>();
            FilterEnvironment::configure(sample(), addOn);
            exitWithVerdict(FilterEnvironment::current() == sample() && FilterEnvironment::addOn() == addOn &&
                            FilterEnvironment::addOn()->yields() && !FilterEnvironment::addOn()->extendedRules() &&
                            FilterLog::main().subsystem() == "tech.tavrin.fenwarden" &&
                            FilterLog::main().category() == "filter");
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(FilterEnvironmentTest, ConfiguringWithoutAddOnLeavesNone) {
    EXPECT_EXIT(
        {
            FilterEnvironment::configure(sample(), nullptr);
            exitWithVerdict(FilterEnvironment::addOn() == nullptr && FilterEnvironment::current().sandboxed == false);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
