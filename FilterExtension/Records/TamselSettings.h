#pragma once

// What the sibling free edition had stored, for the application to carry
// over: its last configuration and its decisions on programs of the secure
// connection. The configuration is read as tolerantly as its own reader
// reads it; the record around it is strict. No equality: nothing compares
// two of them.

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"

namespace fenwarden {

struct TamselSettings {
    // Absent when the edition's configuration is missing or unreadable.
    std::optional<FilterConfig> config{};
    std::vector<SecureConnectionApp> programs{};

    static std::optional<TamselSettings> fromJSON(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const TamselSettings& settings);

}  // namespace fenwarden
