/*
 * Turns the plain rule values into the platform's filter settings, one network rule for each value
 * in the same order, with the default action copied beside them.
 */
#include "FenwardenFilter/SystemRules/SystemRules.h"

namespace fenwarden {
namespace {

platform::NEFilterRule filterRule(const SystemRule& rule) {
    platform::NENetworkRule network;
    network.remoteNetwork = platform::NWHostEndpoint{rule.address, rule.port};
    network.remotePrefix = static_cast<size_t>(rule.prefix);
    // When `local` is empty, `localPort` and `localPrefix` of the value are ignored, and the
    // platform rule keeps its own initial local side.
    if (rule.local) {
        network.localNetwork = platform::NWHostEndpoint{*rule.local, rule.localPort};
        network.localPrefix = static_cast<size_t>(rule.localPrefix);
    }
    network.protocol = rule.proto;
    network.direction = rule.direction;
    return platform::NEFilterRule{network, rule.action};
}

}  // namespace

platform::NEFilterSettings SystemRules::filterSettings() const {
    platform::NEFilterSettings settings;
    settings.rules.reserve(rules.size());
    for (const auto& rule : rules) settings.rules.push_back(filterRule(rule));
    settings.defaultAction = defaultAction;
    return settings;
}

}  // namespace fenwarden
