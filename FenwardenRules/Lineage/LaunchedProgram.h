#pragma once

// The records the application and the extension exchange to list the
// programs that denied launchers started.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "FenwardenRules/Lineage/Forebear.h"

namespace fenwarden {

// One program that a denied launcher started, as the extension reports it.
struct LaunchedProgram {
    Forebear program;
    std::optional<std::string> file;  // path of its executable
    std::string entry;                // the denied entry it inherits from
    Forebear launchedBy;              // the denied launcher that fits the entry
    // "excepted" when an exception of the entry frees it, "client" when it is
    // an allowed program of the secure connection.
    std::optional<std::string> exempt;

    bool operator==(const LaunchedProgram&) const = default;

    static std::optional<LaunchedProgram> fromJSON(const nlohmann::json& json);
};

// Keys "program", "file", "entry", "launchedBy", "exempt", in this order in
// an ordered_json; optional fields left out when absent.
void to_json(nlohmann::json& json, const LaunchedProgram& program);
void to_json(nlohmann::ordered_json& json, const LaunchedProgram& program);

// The application's request for the programs that denied launchers started.
struct LaunchedQuery {
    std::vector<std::string> entries;
    std::map<std::string, std::vector<std::string>> except;

    bool operator==(const LaunchedQuery&) const = default;

    // Both keys are required.
    static std::optional<LaunchedQuery> fromJSON(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const LaunchedQuery& query);
void to_json(nlohmann::ordered_json& json, const LaunchedQuery& query);

}  // namespace fenwarden
