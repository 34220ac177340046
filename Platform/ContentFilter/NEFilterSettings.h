#pragma once

#include <vector>

#include "Platform/ContentFilter/NEFilterAction.h"
#include "Platform/ContentFilter/NENetworkRule.h"

namespace platform {

// One rule of the filter settings: the flows it matches and what happens to them.
struct NEFilterRule {
    NENetworkRule networkRule;
    NEFilterAction action = NEFilterAction::filterData;

    bool operator==(const NEFilterRule&) const = default;
};

// The settings the filter hands to the system (`apply`): the system takes the
// first matching rule's action for a new flow, else the default action; only
// flows whose action is `filterData` reach the provider.
struct NEFilterSettings {
    std::vector<NEFilterRule> rules;
    NEFilterAction defaultAction = NEFilterAction::filterData;

    bool operator==(const NEFilterSettings&) const = default;
};

}  // namespace platform
