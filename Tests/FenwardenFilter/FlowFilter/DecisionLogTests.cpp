/*
 * Checks how DecisionLog folds repeated decisions into fewer log lines and passes events on to the
 * block log. Lines go in through note() under a manual clock; captured messages are compared with
 * text built by the fixture, and events land in a vector through the callback given to the log.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FenwardenFilter/FlowFilter/DecisionLog.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "Platform/Logging/LogFormat.h"

namespace fenwarden::testing {
namespace {

using Line = DecisionLog::Line;

class DecisionLogTest : public ::testing::Test {
protected:
    static Line blocked(std::string host, std::string app = "org.example.browser") {
        return Line{true, std::move(host), "192.0.2.30", "443", std::move(app), "eth0"};
    }
    static std::string text(const Line& line, const std::string& count = "") {
        // Dereferences the line's optional fields unchecked, so it suits only lines that have them
        // all, as those from blocked() do.
        return std::string(line.blocks ? "blocked " : "would block ") + platform::maskedLogValue(*line.host) + " " +
               platform::maskedLogValue(*line.ip) + ":" + *line.port + " from " + platform::maskedLogValue(*line.app) +
               " via " + *line.out + count;
    }
    std::vector<std::string> written() {
        // Settling first lets queued writing finish before the messages are read.
        time.settle();
        return logs.messages();
    }

    platform::ManualTimeScope time;
    platform::LogCapture logs;
    std::vector<FilterEvent> appended;
    // Declared last because its callback pushes into the vector above, which must exist for as
    // long as the log may call it.
    std::shared_ptr<DecisionLog> log =
        DecisionLog::make(platform::Logger("tech.tavrin.fenwarden", "filter"),
                          [this](const FilterEvent& event) { appended.push_back(event); });
};

TEST_F(DecisionLogTest, RepeatsWithinASecondBecomeOneLineWithTheirCount) {
    const Line browser = blocked("blocked.example");
    const Line other = blocked("blocked.example", "org.example.mail");
    Line observed = browser;
    observed.blocks = false;
    struct Row {
        const char* label;
        std::vector<std::pair<double, Line>> notes;  // seconds after the last, line
        std::vector<std::string> lines;
    };
    // Times add up within a row. The three repeats fall at 0.2, 0.5 and 0.9 s, all inside the
    // second, and become one count. In the fourth row 0.5 s is a repeat, but 1.1 s is past the
    // window, so the count comes out first and then a fresh full line.
    const std::vector<Row> rows{
        {"one", {{0, browser}}, {text(browser)}},
        {"three repeats in a second",
         {{0, browser}, {0.2, browser}, {0.3, browser}, {0.4, browser}},
         {text(browser), text(browser, ", 3 more within a second")}},
        {"a second apart: no repeat", {{0, browser}, {1.0, browser}}, {text(browser), text(browser)}},
        {"a repeat, then one after the second",
         {{0, browser}, {0.5, browser}, {0.6, browser}},
         {text(browser), text(browser, ", 1 more within a second"), text(browser)}},
        {"other programs and verdicts are not repeats",
         {{0, browser}, {0.1, other}, {0.1, observed}},
         {text(browser), text(other), text(observed)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        logs.clear();
        for (const auto& [after, line] : row.notes) {
            time.advance(after);
            log->note(std::nullopt, line);
            time.settle();
        }
        // Two windows of quiet make a pending count come out and leave no open window for the next
        // row.
        time.advance(DecisionLog::repeatWindow * 2);
        EXPECT_EQ(written(), row.lines);
    }
}

TEST_F(DecisionLogTest, BlockedEventsReachTheBlockLogEvenWhenTheirLineIsARepeat) {
    const Line line = blocked("blocked.example");
    const FilterEvent event(platform::Date{0}, "blocked.example", "192.0.2.30", "443", "org.example.browser", true,
                            1, false, "blocklist");
    log->note(event, line);
    log->note(event, line);
    Line observed = line;
    observed.blocks = false;
    log->note(std::nullopt, observed);
    log->flush();
    // Both events arrive though the second line was a repeat; the observed line came without an
    // event and adds none.
    EXPECT_EQ(appended.size(), 2u);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{text(line), text(observed)}));
}

}  // namespace
}  // namespace fenwarden::testing
