#pragma once

// What the setup window offers to carry over from the sibling edition.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenRules/Policy/Policy.h"

namespace fenwarden {

struct TamselTransfer {
    std::optional<Policy::ListMode> mode{};
    std::vector<std::string> allow{};
    std::vector<std::string> block{};
    bool checkLookups = true;
    // Program decisions, allowed or ignored, that can be carried over.
    int64_t programs = 0;

    bool operator==(const TamselTransfer&) const = default;
};

}  // namespace fenwarden
