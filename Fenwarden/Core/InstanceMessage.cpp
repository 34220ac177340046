/*
 * Turns the files for the running instance into one line of JSON and back. Decoding is all or
 * nothing: a single entry that is not a string refuses the whole message.
 */
#include "Fenwarden/Core/InstanceMessage.h"

#include <nlohmann/json.hpp>

namespace fenwarden {

std::string InstanceMessage::encoded() const { return nlohmann::json{{"open", files}}.dump() + "\n"; }

std::optional<InstanceMessage> InstanceMessage::decode(std::string_view line) {
    // The limit counts the newline, so a line of exactly 65536 bytes still passes.
    if (line.size() > maximumSize || line.empty() || line.back() != '\n') return std::nullopt;
    line.remove_suffix(1);
    if (line.find('\n') != std::string_view::npos) return std::nullopt;
    const auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const auto open = json.find("open");
    if (open == json.end() || !open->is_array()) return std::nullopt;
    InstanceMessage message;
    for (const auto& file : *open) {
        if (!file.is_string()) return std::nullopt;
        message.files.push_back(file.get<std::string>());
    }
    return message;
}

}  // namespace fenwarden
