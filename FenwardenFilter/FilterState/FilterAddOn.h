#pragma once

#include <optional>
#include <string>

namespace fenwarden {

// How the program that hosts the filter core extends it. The host hands
// exactly one such object to FilterEnvironment::configure; whatever a host
// does not override keeps the plain core's answer.
class FilterAddOn {
public:
    virtual ~FilterAddOn() = default;

    // The extended policy and the program-lineage rules apply.
    virtual bool extendedRules() const { return false; }
    // The filter steps aside because the sibling edition protects.
    virtual bool yields() const { return false; }
    // Told after the mode, the lists or the decisions about programs of the
    // secure connection changed.
    virtual void rulesChanged() {}
    // The listed site that split routing knows at a remote address.
    virtual std::optional<std::string> listedSite(const std::string& at) const {
        (void)at;
        return std::nullopt;
    }
};

}  // namespace fenwarden
