#pragma once

#include <string>

namespace fenwarden {

// The denied entry a program inherits, and how far up its chain of launchers
// the launcher that fits the entry stands (1: the direct launcher).
struct InheritedRule {
    std::string entry;
    int depth = 0;

    bool operator==(const InheritedRule&) const = default;
};

}  // namespace fenwarden
