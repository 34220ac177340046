#include "Platform/Data/JSON.h"

namespace platform {

std::optional<nlohmann::json> parseJSON(std::string_view text) {
    try {
        auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace platform
