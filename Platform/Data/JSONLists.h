#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Data/JSON.h"

namespace platform {

// A document that may hold long lists of texts, parsed as parseJSON parses
// it, except that:
//   - each array at one of the key paths named (keys from the top level
//     down, through objects only: {"settings", "ownList"}) whose elements
//     are all strings is taken out into a list of its own, reserved to its
//     length, so a list of millions of short texts costs what the list
//     costs, not what a document of them would; an empty array stands in its
//     place, and its strings do not count against the limits;
//   - such an array holding anything but strings is not built: null stands
//     in its place, and it gives no list;
//   - an object that repeats a key refuses the text, as it leaves open which
//     value was meant.
// The text is read twice: first to count each list. Empty when parseJSON
// would refuse the text, or a key repeats.
struct JSONWithLists {
    nlohmann::json document;
    // One for each path, in the order named; none where no list of texts was taken.
    std::vector<std::optional<std::vector<std::string>>> lists;
};
std::optional<JSONWithLists> parseJSONTakingLists(std::string_view text,
                                                  const std::vector<std::vector<std::string_view>>& paths,
                                                  const JSONLimits& limits = {});

}  // namespace platform
