/*
 * Converts the record of a launched program and the query for such programs to and from JSON. Each
 * has one template writer behind both to_json overloads, and the forebears inside a launched
 * program go through their own conversions. Reading is all or nothing: one missing required key or
 * one faulty value discards the whole record.
 */
#include "FenwardenRules/Lineage/LaunchedProgram.h"

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

template <typename Json>
void writeLaunchedProgram(Json& json, const LaunchedProgram& program) {
    json = Json::object();
    json["program"] = program.program;
    platform::writeOptional(json, "file", program.file);
    json["entry"] = program.entry;
    json["launchedBy"] = program.launchedBy;
    platform::writeOptional(json, "exempt", program.exempt);
}

template <typename Json>
void writeLaunchedQuery(Json& json, const LaunchedQuery& query) {
    json = Json::object();
    // Both keys are written even when empty, because fromJSON requires them.
    json["entries"] = query.entries;
    json["except"] = query.except;
}

}  // namespace

std::optional<LaunchedProgram> LaunchedProgram::fromJSON(const nlohmann::json& json) {
    auto program = platform::readRequired<Forebear>(json, "program");
    auto entry = platform::readRequired<std::string>(json, "entry");
    auto launchedBy = platform::readRequired<Forebear>(json, "launchedBy");
    if (!program || !entry || !launchedBy) return std::nullopt;
    // Filled by position in the header's field order; the two nullopt are `file` and `exempt`,
    // read below. They share a type, so swapping those fields in the struct would still compile
    // here.
    LaunchedProgram launched{std::move(*program), std::nullopt, std::move(*entry), std::move(*launchedBy),
                             std::nullopt};
    if (!platform::readOptional(json, "file", launched.file)) return std::nullopt;
    if (!platform::readOptional(json, "exempt", launched.exempt)) return std::nullopt;
    return launched;
}

void to_json(nlohmann::json& json, const LaunchedProgram& program) { writeLaunchedProgram(json, program); }
void to_json(nlohmann::ordered_json& json, const LaunchedProgram& program) { writeLaunchedProgram(json, program); }

std::optional<LaunchedQuery> LaunchedQuery::fromJSON(const nlohmann::json& json) {
    auto entries = platform::readRequired<std::vector<std::string>>(json, "entries");
    auto except = platform::readRequired<std::map<std::string, std::vector<std::string>>>(json, "except");
    if (!entries || !except) return std::nullopt;
    return LaunchedQuery{std::move(*entries), std::move(*except)};
}

void to_json(nlohmann::json& json, const LaunchedQuery& query) { writeLaunchedQuery(json, query); }
void to_json(nlohmann::ordered_json& json, const LaunchedQuery& query) { writeLaunchedQuery(json, query); }

}  // namespace fenwarden
