#pragma once

// What the setup window offers to carry over from the sibling edition's
// stored settings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Core/TamselTransfer.h"
#include "FilterExtension/Records/TamselSettings.h"

namespace fenwarden {

struct TamselSummary {
    // None when there is nothing to carry over: no addresses of the list in
    // force and no decided program.
    static std::optional<TamselTransfer> of(const std::optional<TamselSettings>& settings);
    // The lines of a list text that hold something: trimmed of spaces and
    // tabs, without blank lines and lines that begin with "#".
    static std::vector<std::string> lines(std::string_view text);
};

}  // namespace fenwarden
