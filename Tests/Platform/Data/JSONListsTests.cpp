// Lists of texts taken out of a document as it is read must leave the rest
// as the parser builds it, and refuse what the parser refuses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Data/JSONLists.h"

namespace {

using nlohmann::json;
using Texts = std::vector<std::string>;

// The order matters: lists[i] in a result belongs to paths[i], so settings.list is at 0 and other
// at 1.
const std::vector<std::vector<std::string_view>> paths = {{"settings", "list"}, {"other"}};

TEST(JSONListsTest, TakesOnlyListsOfTextsAtThePathsNamed) {
    struct Case {
        const char* text;
        std::optional<Texts> list;  // at settings.list
        json left;                  // what stands at settings.list in the document
    };
    // A list made up of texts, even an empty one, is moved out and leaves an empty array behind. A
    // list holding anything else is not taken and leaves null in its place. A value that is no
    // list stays in the document whole.
    const Case cases[] = {
        {R"({"settings":{"list":["a","b\n\u00e9"],"n":1}})", Texts{"a", "b\né"}, json::array()},
        {R"({"settings":{"list":[]}})", Texts{}, json::array()},
        {R"({"settings":{"list":["a",1]}})", std::nullopt, nullptr},
        {R"({"settings":{"list":[{"k":"a"},["b"]]}})", std::nullopt, nullptr},
        {R"({"settings":{"list":"a"}})", std::nullopt, "a"},
        {R"({"settings":{"list":{"a":["b"]}}})", std::nullopt, json{{"a", {"b"}}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        const auto read = platform::parseJSONTakingLists(each.text, paths);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->lists.size(), paths.size());
        EXPECT_EQ(read->lists[0], each.list);
        // The result is const, so indexing cannot add a missing key; both keys have to be there
        // already, which every case ensures.
        EXPECT_EQ(read->document["settings"]["list"], each.left);
        EXPECT_EQ(read->lists[1], std::nullopt);
    }
    // Elsewhere lists stay in the document.
    for (const char* text : {R"({"list":["a"],"settings":{"inner":{"list":["b"]}}})", R"([{"settings":{"list":["a"]}}])",
                             R"({"settings":[{"list":["a"]}]})"}) {
        SCOPED_TRACE(text);
        const auto read = platform::parseJSONTakingLists(text, paths);
        ASSERT_TRUE(read);
        // A path is matched from the root and through objects only. A list one object deeper, or
        // below an array, is no match, and the document equals a plain parse.
        EXPECT_EQ(read->document, json::parse(text));
        EXPECT_EQ(read->lists, (std::vector<std::optional<Texts>>{std::nullopt, std::nullopt}));
    }
    const auto both = platform::parseJSONTakingLists(R"({"other":["x"],"settings":{"list":["y"]}})", paths);
    ASSERT_TRUE(both);
    // Results follow the order of the paths and not of the text: "other" is read first here but
    // still lands at index 1.
    EXPECT_EQ(both->lists, (std::vector<std::optional<Texts>>{Texts{"y"}, Texts{"x"}}));
}

TEST(JSONListsTest, RefusesWhatTheParserRefusesAndRepeatedKeys) {
    // Seventy arrays inside a list at a named path, so the depth limit must hold there as well.
    const std::string deep = R"({"settings":{"list":[)" + std::string(70, '[') + std::string(70, ']') + "]}}";
    // The library's plain parse accepts repeated keys, but here they are refused: at the root,
    // inside an object within a list, and for the taken list itself. The others are cut short,
    // followed by more text, wrongly escaped, too deep or empty.
    for (const std::string& text : {std::string(R"({"settings":{"list":["a")"), std::string(R"({"settings":{"list":["a"]}} x)"),
                                   std::string(R"({"settings":{"list":["\u0000 \x"]}})"), deep,
                                   std::string(R"({"a":1,"a":2})"), std::string(R"({"settings":{"list":[{"k":1,"k":1}]}})"),
                                   std::string(R"({"settings":{"list":["a"],"list":["b"]}})"), std::string("")}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(platform::parseJSONTakingLists(text, paths));
    }
    // Taken texts do not count against the limits; the rest does.
    const platform::JSONLimits four{64, 4};
    // Three values count, the root, settings and the list, which is within four although six texts
    // were taken.
    EXPECT_TRUE(platform::parseJSONTakingLists(R"({"settings":{"list":["a","b","c","d","e","f"]}})", paths, four));
    // Six numbers stay in the document, and with the three containers around them make nine.
    EXPECT_FALSE(platform::parseJSONTakingLists(R"({"settings":{"n":[1,2,3,4,5,6]}})", paths, four));
}

}  // namespace
