// Long texts taken out of a document whole must read exactly as the parser
// reads them: the same documents refused, the same values kept.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Text/JSONTexts.h"

namespace {

// Strings under these keys are expected to be taken at the top level only; the rows with "nested"
// and "n" hold a deeper "text" that must stay in the document.
const std::vector<std::string_view> keys = {"text", "other"};

// The document with the taken texts put back, as the parser alone gives it.
std::optional<nlohmann::json> rejoined(std::string_view text) {
    // A refusal becomes an empty optional, so it can be compared with the parser's own refusal.
    auto read = platform::parseJSONTakingTexts(text, keys);
    if (!read) return std::nullopt;
    for (auto& [key, taken] : read->texts) {
        // A taken key must stay in the document with an empty string as its value, and at() throws
        // if it is gone. In {"text":"first","text":7} the 7 wins, so a leftover taken "first"
        // would fail here.
        EXPECT_EQ(read->document.at(key), "") << key;
        read->document[key] = taken;
    }
    return read->document;
}

TEST(JSONTextsTest, ReadsAndRefusesWhatTheParserDoes) {
    // Raw literals pass each backslash on to the parser; rows that need a real control byte or
    // ill-formed UTF-8 use ordinary literals, so that the compiler makes the byte.
    const std::string cases[] = {
        R"({"text":"a\nb"})",
        R"({"text":"quote \" slash \/ backslash \\ \b\f\n\r\t end"})",
        R"({"text":"ends in a backslash \\"})",
        R"({"text":"\\\"","other":"x"})",
        R"({"text":"\u00e9\u4e2d\ud83d\ude00 \u0000 ü 中"})",
        R"({"text":""})",
        R"(  { "mode" : "enforce" , "text" : "spaced" , "n" : [1, {"text": 2}, "]}"] }  )",
        R"({"list\u0054ext":"escaped key","te\u0078t":"taken"})",
        R"({"text":"first","text":"second"})",
        R"({"text":"first","text":7})",
        R"({"text":7,"text":"second"})",
        R"({"nested":{"text":"not at the top"},"text":"top"})",
        R"({"text":{"inner":"x"}})",
        R"(["text","not an object"])",
        R"("text")",
        R"({})",
        // Refused by the parser.
        R"({"text":"bad escape \x"})",
        R"({"text":"lone high \ud83d"})",
        R"({"text":"lone low \ude00 x"})",
        R"({"text":"high then other \ud83d\u0041"})",
        R"({"text":"short \u12"})",
        "{\"text\":\"control \x01 byte\"}",
        "{\"text\":\"raw\nline\"}",
        "{\"text\":\"bad utf-8 \xC3\x28\"}",
        "{\"text\":\"overlong \xC0\xAF\"}",
        R"({"text":"unterminated)",
        R"({"text":"x" "other":"y"})",
        R"({"text":"x",})",
        R"({"text":"x"} trailing)",
        R"({"text" "x"})",
        R"({"n":tru,"text":"x"})",
        R"({"text":"x")",
        R"({"text":"ends in a backslash \"})",
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(rejoined(text), platform::parseJSON(text)) << text;
    }
}

TEST(JSONTextsTest, TakesALongTextWhole) {
    std::string lines;
    // Builds 2,588,890 bytes: 21 fixed ones a line plus 488,890 digits.
    for (int index = 0; index < 100'000; ++index) lines += "0.0.0.0 host" + std::to_string(index) + ".example\n";
    // dump() writes each newline as a backslash and an n, so taking the text must undo 100,000
    // escapes, not just copy a range.
    const std::string text = nlohmann::json{{"mode", "enforce"}, {"text", lines}}.dump();
    const auto read = platform::parseJSONTakingTexts(text, keys);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->texts.at("text"), lines);
    EXPECT_EQ(read->document, (nlohmann::json{{"mode", "enforce"}, {"text", ""}}));
}

}  // namespace
