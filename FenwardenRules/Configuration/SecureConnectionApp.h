#pragma once

// A program that sets up the secure connection (a VPN) beside which the
// filter works, with the user's decision about it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

struct SecureConnectionApp {
    enum class State { allowed, ignored, proposed };

    // Begins the identifiers of the operating system's own VPN services.
    static constexpr std::string_view nativePrefix = "system:";

    std::string id;  // the key under which the filter keeps the decision
    State state = State::proposed;
    std::optional<std::string> team;  // code-signing team identifier
    std::optional<std::string> path;  // file path of the program
    std::optional<std::string> name;  // a name to show

    bool operator==(const SecureConnectionApp&) const = default;

    // Case counts.
    static bool isNative(std::string_view identifier) { return identifier.starts_with(nativePrefix); }

    // Strict: "id" and "state" are required; "team", "path" and "name" may be
    // missing or null; any mistyped key or unknown state fails the record.
    static std::optional<SecureConnectionApp> fromJSON(const nlohmann::json& json);
};

std::string_view toString(SecureConnectionApp::State state);
std::optional<SecureConnectionApp::State> parseState(std::string_view text);

void to_json(nlohmann::json& json, SecureConnectionApp::State state);
void from_json(const nlohmann::json& json, SecureConnectionApp::State& state);
// Keys "id", "state", then "team", "path" and "name" when present.
void to_json(nlohmann::json& json, const SecureConnectionApp& app);
void to_json(nlohmann::ordered_json& json, const SecureConnectionApp& app);

}  // namespace fenwarden
