#pragma once

// Enumerations written as texts: the texts in case order, read back exactly.
// Include in source files only: it pulls in the whole JSON library.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fenwarden {

template <typename Enumeration, size_t count>
std::optional<Enumeration> enumerationFromText(const std::array<std::string_view, count>& texts,
                                               std::string_view text) {
    for (size_t index = 0; index < count; ++index) {
        if (texts[index] == text) return Enumeration(index);
    }
    return std::nullopt;
}

// Throws the JSON library's own exception for a value that is not one of the
// texts, which the platform JSON readers count as a faulty value.
template <typename Enumeration>
void readEnumerationJSON(const nlohmann::json& json, Enumeration& value,
                         std::optional<Enumeration> (*parse)(std::string_view)) {
    auto parsed = parse(json.get_ref<const std::string&>());
    if (!parsed) throw nlohmann::json::other_error::create(501, "unknown enumeration text", &json);
    value = *parsed;
}

}  // namespace fenwarden
