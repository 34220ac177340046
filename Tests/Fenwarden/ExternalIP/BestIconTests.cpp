/*
 * Checks which icon link is picked from a page's HTML and which host names may serve as file
 * names. Each page is a small piece of HTML handed over as raw bytes together with its base
 * address, and the answer is the full address of the best link or nothing. The host test lists
 * names to accept and to refuse.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/ExternalIP/Favicons.h"

namespace {

using fenwarden::Favicons;

// Builds the page of many tags; zero or fewer times gives an empty text.
std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int index = 0; index < times; ++index) all += text;
    return all;
}

TEST(BestIconTest, ChoosesAmongTheLinks) {
    struct Case {
        const char* name;
        std::string page;
        std::optional<std::string> expected;
    };
    // The scores in the first name fit ten points per pixel, capped at 64, plus five for a touch
    // icon: 16x16 gives 160, 180x180 gives 640 + 5. On a tie the earlier link wins, which is why
    // 512x512 beats the 64x64 after it. The .png bonus looks at small letters only. The page of
    // unclosed tags is 31 x 5,000 = 155,000 bytes long, so it is the missing closing bracket and
    // not the 200,000-byte limit that leaves it without an icon.
    const Case cases[] = {
        {"apple-touch 180x180 (645) beats 16x16 (160)",
         R"(<link rel="icon" sizes="16x16" href="/small.ico">)"
         R"(<link rel="apple-touch-icon" sizes="180x180" href="/touch.jpg">)",
         "https://h.example/touch.jpg"},
        {"equal scores keep the first", R"(<link rel="icon" href="/one.ico"><link rel="icon" href="/two.ico">)",
         "https://h.example/one.ico"},
        {"a mask is skipped", R"(<link rel="mask-icon" sizes="64x64" href="/m.png"><link rel="icon" href="/f.ico">)",
         "https://h.example/f.ico"},
        {"SVG is skipped", R"(<link rel="icon" sizes="64x64" href="/i.SVG?v=2"><link rel="icon" href="/f.ico">)",
         "https://h.example/f.ico"},
        {"plain http is skipped",
         R"(<link rel="icon" sizes="64x64" href="http://h.example/big.png"><link rel="icon" href="/f.ico">)",
         "https://h.example/f.ico"},
        {"PNG in capitals gets no bonus", R"(<link rel="icon" href="/b.ico"><link rel="icon" href="/a.PNG">)",
         "https://h.example/b.ico"},
        {"png gets the bonus", R"(<link rel="icon" href="/b.ico"><link rel="icon" href="/a.png">)",
         "https://h.example/a.png"},
        {"\"any\" counts as 16",
         R"(<link rel="icon" sizes="any" href="/any.ico"><link rel="icon" sizes="17x17" href="/s.ico">)",
         "https://h.example/s.ico"},
        {"sizes above 64 count as 64",
         R"(<link rel="icon" sizes="512x512" href="/l.ico"><link rel="icon" sizes="64x64" href="/m.ico">)",
         "https://h.example/l.ico"},
        {"a negative size never wins", R"(<link rel="icon" sizes="-5x-5" href="/n.ico">)", std::nullopt},
        {"quotes, bare values and capitals", R"(<LINK REL='Shortcut Icon' HREF=/q.ico>)", "https://h.example/q.ico"},
        {"protocol-relative and relative addresses",
         R"(<link rel=icon href=//cdn.example/c.ico sizes=32x32><link rel=icon href=img/r.ico>)",
         "https://cdn.example/c.ico"},
        {"no icon among the links", R"(<link rel="stylesheet" href="/s.css"><link href="/x.ico">)", std::nullopt},
        {"a data address is skipped", R"(<link rel="icon" href="data:image/png;base64,AAAA">)", std::nullopt},
        {"an empty tag before a real one", R"(<link><link rel="icon" href="/x.ico">)", "https://h.example/x.ico"},
        {"invalid UTF-8 around the tag", "\xFF\xFE<link rel=\"icon\" href=\"/x.ico\">\xC3", "https://h.example/x.ico"},
        {"a tag past the first 200,000 bytes", std::string(200000, ' ') + R"(<link rel="icon" href="/x.ico">)",
         std::nullopt},
        {"5,000 unclosed tags", repeated(R"(<link rel="icon" href="/x.ico" )", 5000), std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The base address completes hrefs such as /touch.jpg, while //cdn.example/c.ico takes
        // only its scheme.
        EXPECT_EQ(Favicons::bestIcon(platform::asBytes(each.page), "https://h.example/"), each.expected);
    }
}

TEST(BestIconTest, HostsThatMayNameAFile) {
    // Letters of either case, digits, hyphens and single dots between parts are accepted, and a
    // name needs no dot at all.
    for (const char* host : {"h.example", "www.H-1.example", "localhost"}) {
        EXPECT_TRUE(Favicons::isFileName(host)) << host;
    }
    // Separators, a leading dot, two dots in a row, spaces, colons and non-ASCII bytes are
    // refused. The literal with \xBC is split in two because the c that follows would otherwise be
    // read as another hex digit.
    for (const char* host : {"", "../x", "a/b", ".x", "a..b", "x y", "b\xC3\xBC" "cher.example", "a\\b", "a:b"}) {
        EXPECT_FALSE(Favicons::isFileName(host)) << host;
    }
}

}  // namespace
