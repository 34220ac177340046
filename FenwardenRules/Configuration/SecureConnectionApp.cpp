/*
 * Converts a program's connection decision between its record and JSON, with the state kept as
 * text. One table of texts serves both directions: writing takes the text at the state's number,
 * and reading searches the same table through parseState. A record with a fault is dropped as a
 * whole rather than filled up with defaults.
 */
#include "FenwardenRules/Configuration/SecureConnectionApp.h"

#include <array>

#include <nlohmann/json.hpp>

#include "FenwardenRules/Support/TextEnumeration.h"
#include "Platform/Data/JSON.h"

namespace fenwarden {

namespace {

// The order must follow the enumerators of State, because toString uses their values as the index:
// ignored is 1 and gives "ignored". A new state needs its text at the same position.
constexpr std::array<std::string_view, 3> stateTexts{"allowed", "ignored", "proposed"};

template <typename Json>
void writeApp(Json& json, const SecureConnectionApp& app) {
    json = Json::object();
    json["id"] = app.id;
    json["state"] = std::string(toString(app.state));
    platform::writeOptional(json, "team", app.team);
    platform::writeOptional(json, "path", app.path);
    platform::writeOptional(json, "name", app.name);
}

}  // namespace

std::string_view toString(SecureConnectionApp::State state) { return stateTexts[size_t(state)]; }

std::optional<SecureConnectionApp::State> parseState(std::string_view text) {
    return enumerationFromText<SecureConnectionApp::State>(stateTexts, text);
}

void to_json(nlohmann::json& json, SecureConnectionApp::State state) { json = std::string(toString(state)); }

void from_json(const nlohmann::json& json, SecureConnectionApp::State& state) {
    readEnumerationJSON(json, state, parseState);
}

std::optional<SecureConnectionApp> SecureConnectionApp::fromJSON(const nlohmann::json& json) {
    auto id = platform::readRequired<std::string>(json, "id");
    auto state = platform::readRequired<State>(json, "state");
    if (!id || !state) return std::nullopt;
    // The values follow the declaration order of the fields; the three empty ones are filled by
    // the reads below.
    SecureConnectionApp app{std::move(*id), *state, std::nullopt, std::nullopt, std::nullopt};
    if (!platform::readOptional(json, "team", app.team) || !platform::readOptional(json, "path", app.path) ||
        !platform::readOptional(json, "name", app.name)) {
        return std::nullopt;
    }
    return app;
}

void to_json(nlohmann::json& json, const SecureConnectionApp& app) { writeApp(json, app); }
void to_json(nlohmann::ordered_json& json, const SecureConnectionApp& app) { writeApp(json, app); }

}  // namespace fenwarden
