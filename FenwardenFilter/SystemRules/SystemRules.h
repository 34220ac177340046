#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/ContentFilter/NEFilterAction.h"
#include "Platform/ContentFilter/NEFilterSettings.h"
#include "Platform/ContentFilter/NENetworkRule.h"
#include "Platform/ContentFilter/NETrafficDirection.h"

namespace fenwarden {

// One network rule of the system filter settings with its action, as a plain
// value so a new set can be compared with the one in force.
struct SystemRule {
    std::string address;
    int prefix = 0;            // 0: every address of the family
    std::string port = "0";    // "0": any port
    std::optional<std::string> local;  // none: the local side is not looked at
    int localPrefix = 0;
    std::string localPort = "0";
    platform::NENetworkRuleProtocol proto = platform::NENetworkRuleProtocol::any;
    platform::NETrafficDirection direction = platform::NETrafficDirection::any;
    platform::NEFilterAction action = platform::NEFilterAction::allow;

    bool operator==(const SystemRule&) const = default;
};

// The whole set of rules handed to the system, in order, and what happens to
// every flow no rule matches.
struct SystemRules {
    std::vector<SystemRule> rules;
    platform::NEFilterAction defaultAction = platform::NEFilterAction::filterData;

    bool operator==(const SystemRules&) const = default;

    // The settings object for the system; a rule without `local` leaves the
    // local side unset with prefix 0.
    platform::NEFilterSettings filterSettings() const;
};

}  // namespace fenwarden
