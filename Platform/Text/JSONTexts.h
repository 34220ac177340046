#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Data/JSON.h"

namespace platform {

// A document with long texts in it, parsed as parseJSON parses it, except
// that the string values of the top-level keys named are taken out whole:
// each is decoded straight from the text into a string of its own, and an
// empty string stands in its place in the document. The parser would build
// such a string byte by byte and copy it again into the document. Empty when
// parseJSON would refuse the text; a top level that is not an object is
// parsed with nothing taken.
struct JSONWithTexts {
    nlohmann::json document;
    std::map<std::string, std::string, std::less<>> texts;
};
std::optional<JSONWithTexts> parseJSONTakingTexts(std::string_view text, const std::vector<std::string_view>& keys,
                                                  const JSONLimits& limits = {});

}  // namespace platform
