#pragma once

// One program in a chain of launchers.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace fenwarden {

struct Forebear {
    std::optional<std::string> identifier;  // as the program's code signature gives it
    std::optional<std::string> bundle;      // of the application that contains the program

    // The bundle when present, else the identifier.
    const std::optional<std::string>& key() const { return bundle ? bundle : identifier; }

    bool operator==(const Forebear&) const = default;

    // {"identifier", "bundle"}, each optional; an object with neither is a
    // forebear without either. Nothing for a non-object or a mistyped key.
    static std::optional<Forebear> fromJSON(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const Forebear& forebear);
void to_json(nlohmann::ordered_json& json, const Forebear& forebear);

}  // namespace fenwarden

template <>
struct std::hash<fenwarden::Forebear> {
    size_t operator()(const fenwarden::Forebear& forebear) const noexcept;
};
