#pragma once

// The three site lists of a filter configuration, each read from the user's
// text and its subscriptions' text, and the policies made of them. A list
// of a million names takes a second to read: one read before from the same
// two texts is taken as it is.

#include <optional>

#include "FenwardenRules/Configuration/FilterConfig.h"

namespace fenwarden {

struct ConfigLists {
    SharedSiteList allowed;  // listText and linkListText
    SharedSiteList blocked;  // blockText and linkBlockText
    SharedSiteList closed;   // closedText and linkClosedText

    // Lists read before from the same two texts, taken instead of reading
    // them again; absent ones are read.
    struct Kept {
        std::optional<SharedSiteList> allowed;
        std::optional<SharedSiteList> blocked;
        std::optional<SharedSiteList> closed;
    };
    static ConfigLists read(const FilterConfig& config, const Kept& kept = {});
};

// The policies of `config`, whose lists `lists` were read from its texts; the
// allow and block lists are shared by both.
FilterConfig::Policies policiesWithLists(const FilterConfig& config, ConfigLists lists);

}  // namespace fenwarden
