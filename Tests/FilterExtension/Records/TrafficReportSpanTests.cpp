/*
 * Checks how the text of a request becomes a span of days, of months, a single month or a single
 * day, and how a span is turned back into its key. Counts above the limit are lowered to it, while
 * malformed text gives no span.
 */
#include <gtest/gtest.h>

#include "FilterExtension/Records/TrafficReport.h"

namespace fenwarden {
namespace {

using Span = TrafficReport::Span;

// Days are capped at 30 and months at 12, so "45" reads as 30 and "13m" as 12. The largest signed
// 64-bit number is still capped, but 21 digits no longer fit and are refused. One leading plus is
// allowed; zero, a minus and spaces are not.
TEST(TrafficReportSpan, ReadsTheRequestText) {
    const std::pair<std::string, std::optional<Span>> cases[] = {
        {"7", Span::days(7)},
        {"45", Span::days(30)},
        {"+3", Span::days(3)},
        {"1234567", Span::days(30)},
        {"9223372036854775807", Span::days(30)},
        {"0", std::nullopt},
        {"-3", std::nullopt},
        {" 3", std::nullopt},
        {"3 ", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-3", std::nullopt},
        {"3m", Span::months(3)},
        {"13m", Span::months(12)},
        {"+2m", Span::months(2)},
        {"0m", std::nullopt},
        {"-2m", std::nullopt},
        {"m", std::nullopt},
        {"3M", std::nullopt},
        {"2024-05", Span::month("2024-05")},
        {"2024-05-17", Span::day("2024-05-17")},
        {"2024-5-7", std::nullopt},
        {"2024-05-1", std::nullopt},
        {"2024/05", std::nullopt},
        {"123456789012345678901", std::nullopt},
        {"123456789012345678901m", std::nullopt},
    };
    for (const auto& [text, span] : cases) EXPECT_EQ(Span::parse(text), span) << '"' << text << '"';
}

TEST(TrafficReportSpan, KeysNameTheCappedSpan) {
    EXPECT_EQ(Span::parse("45")->key(), "30");
    EXPECT_EQ(Span::parse("13m")->key(), "12m");
    EXPECT_EQ(Span::parse("+7")->key(), "7");
    EXPECT_EQ(Span::parse("2024-05")->key(), "2024-05");
    EXPECT_EQ(Span::parse("2024-05-17")->key(), "2024-05-17");
    // Reading a key again must give the same span, at the limits too.
    for (const Span& span : {Span::days(1), Span::months(12), Span::day("2024-05-17"), Span::month("2024-05")})
        EXPECT_EQ(Span::parse(span.key()), span) << span.key();
}

}  // namespace
}  // namespace fenwarden
