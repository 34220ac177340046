#include "Platform/Data/JSON.h"

#include "Platform/Data/BoundedJSONBuilder.h"

namespace platform {

std::optional<nlohmann::json> parseJSON(std::string_view text, const JSONLimits& limits) {
    try {
        nlohmann::json value;
        detail::BoundedJSONBuilder builder(value, limits);
        const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
        if (!parsed || !builder.complete()) return std::nullopt;
        return value;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace platform
