#include "FenwardenRules/SiteLists/ListText.h"

#include <gtest/gtest.h>

using namespace fenwarden;

namespace {

using Words = std::vector<std::string_view>;

}  // namespace

TEST(ListText, EntryOfOneWord) {
    const std::string label64(64, 'a');
    struct Case {
        std::string word;
        std::optional<std::string> entry;
    } cases[] = {
        // Fast path and clean-up.
        {"example.com", "example.com"},
        {"Example.COM.", "example.com"},
        {"\"example.com\"", "example.com"},
        {"«example.com»", "example.com"},
        {"‘example.com’", "example.com"},
        {"exam\u200Dple.com", "example.com"},
        {"\uFEFFexample.com", "example.com"},
        {"\u00A0example.com\u3000", "example.com"},
        {"example.com#note", "example.com"},
        {"ÉXAMPLE.com", "xn--xample-9ua.com"},
        // URLs.
        {"ftp://Example.com:21/pub?x", "example.com"},
        {"https://user:secret@Example.com:8443/path", "example.com"},
        {"https://example.com?q=1", "example.com"},
        {"1http://example.com", std::nullopt},
        {"https://[2001:db8::1]:443/", "2001:db8::1"},
        // Ad-block network rules.
        {"||ads.example.com^$script", "ads.example.com"},
        {"||example.com/^", "example.com"},
        {"||example.com/", "example.com"},
        {"||example.com^|", "example.com"},
        {"||example.com/banner", std::nullopt},
        {"||example.com^", "example.com"},
        {"||example.com^$third-party", "example.com"},
        {"||example.com^*", "example.com"},
        {"||example.com/$image", "example.com"},
        {"||example.com^$domain=a.example/b", "example.com"},
        {"||example.com^*/banner.js", std::nullopt},
        {"||example.com^/banner", std::nullopt},
        {"||example.com|/banner", std::nullopt},
        {"||example.com/^/banner", std::nullopt},
        {"||example.com^?ad=1", std::nullopt},
        {"||example.com?ad=1$script", std::nullopt},
        {"|wss://example.com/", "example.com"},
        {"|https://example.com^", "example.com"},
        {"|https://example.com||", "example.com"},
        {"|wss://example.com/page", std::nullopt},
        {"|example.com", std::nullopt},
        // Prefixes.
        {"*.com", ".com"},
        {".com", ".com"},
        {"+.com", ".com"},
        {"domain:com", ".com"},
        {"domain:xn--p1ai", ".xn--p1ai"},
        {"*.рф", ".xn--p1ai"},
        {"full:com", std::nullopt},
        {"com", std::nullopt},
        {".c0m", std::nullopt},
        {"full:example.com", "example.com"},
        {"*.example.com", "example.com"},
        {"domain:full:*.example.com", "example.com"},
        {"*.", std::nullopt},
        {"*.png", ".png"},
        {".example.com/", "example.com"},
        {"*.example.com:8080/", "example.com"},
        {"https://*.example.com/", "example.com"},
        {".com/*=abc123", std::nullopt},
        {".ar/ads/$script", std::nullopt},
        {".tracker.example/px/$image", std::nullopt},
        {"+.example.com/$image", std::nullopt},
        {"domain:example.com?x", std::nullopt},
        {"https://*.example.com/page", std::nullopt},
        {"||.com/ads", std::nullopt},
        {".10.1.2.3/8", "10.1.2.3/8"},
        // Hosts files and addresses.
        {"0.0.0.0", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.1.2.3/16", std::nullopt},
        {"::1", std::nullopt},
        {"::", std::nullopt},
        {"::1/64", std::nullopt},
        {"1.2.3.4", "1.2.3.4"},
        {"10.1.2.3/8", "10.1.2.3/8"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"/27.0.0.1", "/27.0.0.1"},
        {"10.0.0.0/4", std::nullopt},
        {"10.0.0.0/4x", std::nullopt},
        {"10.0.0.0/33", std::nullopt},
        {"2001:DB8::/32", "2001:db8::/32"},
        {"2001:db8::/8", std::nullopt},
        {"[2001:db8::1]:443", "2001:db8::1"},
        {"1.2.3.4:80", "1.2.3.4"},
        {"[::1]:53", std::nullopt},
        // Ports and bad names.
        {"example.com:443", "example.com"},
        {"example.com:", "example.com"},
        {"example.com:abc", std::nullopt},
        {"example.com/path", "example.com"},
        {"example.com/page?x=1", "example.com"},
        {"example.co-", std::nullopt},
        {"-example.com", std::nullopt},
        {"example.123", std::nullopt},
        {label64 + ".com", std::nullopt},
        {"exa_mple.com", std::nullopt},
        // Internationalised names.
        {"пример.рф", "xn--e1afmkfd.xn--p1ai"},
        {"ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"\"\"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ListText::entry(c.word), c.entry) << c.word;
}

TEST(ListText, FastPathAnswersWithTheWordItself) {
    std::string scratch = "untouched";
    std::string_view word = "ads.example.com";
    auto found = ListText::entry(word, scratch);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->data(), word.data());
    EXPECT_EQ(scratch, "untouched");
    auto general = ListText::entry("ADS.example.com", scratch);
    ASSERT_TRUE(general);
    EXPECT_EQ(*general, "ads.example.com");
}

TEST(ListText, LabelsOfSixtyScalarsMakeTheNameUnusable) {
    std::string label;
    for (int i = 0; i < 60; ++i) label += "ж";
    EXPECT_FALSE(ListText::entry(label + ".com"));
    EXPECT_EQ(ListText::entry("жжж.com"), "xn--f1aaa.com");
}

TEST(ListText, WordsWithCommentsAndCosmeticRules) {
    struct Case {
        std::string_view text;
        Words words;
    } cases[] = {
        {"a.com,b.com;c.com", {"a.com", "b.com", "c.com"}},
        {"a.com\tb.com  c.com", {"a.com", "b.com", "c.com"}},
        {"a.com\u00A0b.com\u2003c.com", {"a.com", "b.com", "c.com"}},
        {"a.com\nb.com\r\nc.com\u2028d.com\u0085e.com\vf.com\fg.com\u2029h.com",
         {"a.com", "b.com", "c.com", "d.com", "e.com", "f.com", "g.com", "h.com"}},
        {"example.com##.banner", {}},
        {"example.com#?#.ad", {}},
        {"example.com#@#.ad", {}},
        {"example.com#$#.ad", {}},
        {"example.com#%#.ad", {}},
        {"first.com example.com##.banner\nnext.com", {"next.com"}},
        {"example.com #note", {"example.com"}},
        {"example.com#note", {"example.com"}},
        {"example.com ##note", {"example.com"}},
        {"example.com#$?#x", {"example.com"}},
        {"# Fenwarden: My list\nexample.com", {"example.com"}},
        {"! comment\nexample.com", {"example.com"}},
        {"  ! comment, still", {}},
        {"example.com!x", {"example.com!x"}},
        {"example.com !x", {"example.com", "!x"}},
        {"a.com # b.com\nc.com", {"a.com", "c.com"}},
        {"", {}},
        {"\n\n,,;;", {}},
        {"0.0.0.0 ads.example.com", {"0.0.0.0", "ads.example.com"}},
        {"a\x01" "b", {"a\x01" "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ListText::words(c.text), c.words) << c.text;
}

TEST(ListText, EntriesAreDistinctInOrderOfFirstAppearance) {
    auto entries = ListText::entries("b.com\nA.com a.com\nhttps://b.com/x 0.0.0.0 *.com .com 10.0.0.0/8");
    EXPECT_EQ(entries, (std::vector<std::string>{"b.com", "a.com", ".com", "10.0.0.0/8"}));
    EXPECT_TRUE(ListText::entries("# only a comment\n").empty());
}

TEST(ListText, AnyBytesGiveEntriesOrNoneInLinearTime) {
    std::string invalid = "\xff\xfe ok.example.com \xc3\x28 \xe2\x82 exa\xffmple.com \xf4\x90\x80\x80.com";
    auto words = ListText::words(invalid);
    ASSERT_EQ(words.size(), 6u);
    EXPECT_EQ(words[1], "ok.example.com");
    for (auto word : words) ListText::entry(word);  // must not crash
    EXPECT_EQ(ListText::entries(invalid)[0], "ok.example.com");

    std::string withNul("a.com\0b.com example.org", 23);
    EXPECT_EQ(ListText::words(withNul).size(), 2u);
    EXPECT_EQ(ListText::entries(withNul), (std::vector<std::string>{"example.org"}));

    std::string longLine(10 << 20, 'a');
    EXPECT_EQ(ListText::words(longLine).size(), 1u);
    EXPECT_FALSE(ListText::entry(longLine));
    std::string longURL = "https://example.com/" + std::string(1 << 20, 'x');
    EXPECT_EQ(ListText::entry(longURL), "example.com");
    std::string longNonASCII;
    for (int i = 0; i < (1 << 18); ++i) longNonASCII += "ж.";
    EXPECT_FALSE(ListText::entry(longNonASCII));

    std::string separators(4 << 20, ',');
    EXPECT_TRUE(ListText::words(separators).empty());
    std::string manyWords;
    for (int i = 0; i < (1 << 19); ++i) manyWords += "a,";
    EXPECT_EQ(ListText::words(manyWords).size(), size_t(1) << 19);
    manyWords += "#x##";
    EXPECT_EQ(ListText::words(manyWords).size(), size_t(1) << 19);
    manyWords += "\nb.com x##y";
    EXPECT_EQ(ListText::words(manyWords).size(), size_t(1) << 19);
}
