/*
 * Carries the stored configuration and program decisions of the other edition to and from JSON.
 */
#include "FilterExtension/Records/TamselSettings.h"

#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {

std::optional<TamselSettings> TamselSettings::fromJSON(const nlohmann::json& json) {
    TamselSettings settings;
    RecordReader reader(json);
    reader.optional("config", settings.config).required("programs", settings.programs);
    return reader.result(std::move(settings));
}

void to_json(nlohmann::json& json, const TamselSettings& settings) {
    json = {{"programs", settings.programs}};
    // Has to follow the assignment above, which replaces the whole value and would drop "config".
    platform::writeOptional(json, "config", settings.config);
}

}  // namespace fenwarden
