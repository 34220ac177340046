// The one parser of outside JSON refuses a document at the first value past
// its depth or element budget; below both it reads what it always read.

#include <string>

#include <gtest/gtest.h>

#include "Platform/Control/XPCWire.h"
#include "Platform/Data/JSON.h"

namespace {

using platform::JSONLimits;

// For braces each level opens with a member "a" and the innermost value is 1, so depth 2 gives
// {"a":{"a":1}}. For brackets nothing stands inside the innermost pair, so depth 2 gives [[]].
std::string nested(size_t depth, char open, char close) {
    std::string text;
    for (size_t level = 0; level < depth; ++level) text += open == '{' ? "{\"a\":" : std::string(1, open);
    text += open == '{' ? "1" : "";
    return text + std::string(depth, close);
}

// The comma goes before every element but the first, so wide(3, "0") gives [0,0,0]. The enclosing
// array is a value too, one more than count.
std::string wide(size_t count, const std::string& element) {
    std::string text = "[";
    for (size_t index = 0; index < count; ++index) text += (index ? "," : "") + element;
    return text + "]";
}

// Numbered keys keep the members distinct: members(2) gives {"k0":1,"k1":1}.
std::string members(size_t count) {
    std::string text = "{";
    for (size_t index = 0; index < count; ++index) text += (index ? ",\"k" : "\"k") + std::to_string(index) + "\":1";
    return text + "}";
}

TEST(BoundedJSONTest, RefusesDocumentsPastTheDepthOrTheElementBudget) {
    const size_t budget = JSONLimits{}.elements;
    // Depth 64 and 100 elements. The container counts as an element and keys do not: 99 texts in
    // an array, or 99 members in an object, make exactly 100 and pass, while 100 of either make
    // 101 and are refused.
    const JSONLimits small{64, 100};
    const struct {
        const char* what;
        std::string text;
        JSONLimits limits;
        bool accepted;
    } cases[] = {
        {"arrays 64 deep", nested(64, '[', ']'), {}, true},
        {"arrays 65 deep", nested(65, '[', ']'), {}, false},
        {"objects 64 deep", nested(64, '{', '}'), {}, true},
        {"objects 65 deep", nested(65, '{', '}'), {}, false},
        {"an unclosed run of brackets", std::string(1 << 20, '['), {}, false},
        {"an array and its elements within the budget", wide(budget - 1, "0"), {}, true},
        {"one element past the budget", wide(budget, "0"), {}, false},
        {"empty arrays past the budget", wide(budget, "[]"), {}, false},
        {"empty objects past a small budget", wide(100, "{}"), small, false},
        {"members within a small budget", members(99), small, true},
        {"members past a small budget", members(100), small, false},
        {"texts within a small budget", wide(99, "\"x\""), small, true},
        {"a message within the frame's bounds", R"({"id":1,"method":"m:","args":[{"data":"AAEC"},1.5,"x"]})",
         platform::detail::frameJSONLimits, true},
        {"a message with too many values", R"({"id":1,"method":"m:","args":)" + wide(300, "1") + "}",
         platform::detail::frameJSONLimits, false},
        {"a message nested too deep", R"({"id":1,"method":"m:","args":)" + nested(8, '[', ']') + "}",
         platform::detail::frameJSONLimits, false},
    };
    // Only acceptance is compared here; the values read are compared in the next test.
    for (const auto& example : cases)
        EXPECT_EQ(platform::parseJSON(example.text, example.limits).has_value(), example.accepted) << example.what;
}

TEST(BoundedJSONTest, ADocumentWithinTheLimitsReadsAsBefore) {
    const std::string text = R"({"a":[1,-2,3.5,"x",true,null,{"b":[]}],"c":18446744073709551615})";
    // The library's own parser is the reference. The last number is the largest unsigned 64-bit
    // integer, which must not turn into a rounded double.
    EXPECT_EQ(platform::parseJSON(text), nlohmann::json::parse(text));
    // Depth 64 is the deepest the default limits accept.
    EXPECT_EQ(platform::parseJSON(nested(64, '[', ']')), nlohmann::json::parse(nested(64, '[', ']')));
}

}  // namespace
