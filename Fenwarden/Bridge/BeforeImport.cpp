/*
 * Writes the settings, the external IP part, the preferences, the added answers and a date as one
 * JSON text, and reads them back. Reading is all or nothing: a missing or unreadable member gives
 * null, not a partly filled value. Both directions have to agree on the member names and on ISO
 * 8601 dates.
 */
#include "Fenwarden/Bridge/BeforeImport.h"

#include <nlohmann/json.hpp>

#include "Platform/Data/DateJSON.h"

namespace fenwarden {

namespace {

using platform::DateCoding;

// One element that is not text rejects the whole array, while an empty array gives an empty list
// and not null.
std::optional<std::vector<std::string>> texts(const nlohmann::json* array) {
    if (!array || !array->is_array()) return std::nullopt;
    std::vector<std::string> read;
    for (const auto& element : *array) {
        if (!element.is_string()) return std::nullopt;
        read.push_back(element.get<std::string>());
    }
    return read;
}

// A member that is an object, else null.
const nlohmann::json* object(const nlohmann::json& in, std::string_view key) {
    const auto* value = platform::member(in, key);
    return value && value->is_object() ? value : nullptr;
}

}  // namespace

std::string AppBridge::BeforeImport::encoded() const {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["date"] = platform::writeDate<nlohmann::ordered_json>(date, DateCoding::iso8601);
    json["settings"] = nlohmann::ordered_json(snapshotJSON(settings, DateCoding::iso8601));
    json["externalIP"] = nlohmann::ordered_json(nlohmann::json(externalIP));
    json["preferences"] = nlohmann::ordered_json(nlohmann::json(preferences));
    json["answersAdded"] = answersAdded;
    // Bytes that are not valid UTF-8 are replaced, where the default handler would throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<AppBridge::BeforeImport> AppBridge::BeforeImport::decoded(std::string_view bytes) {
    // Malformed text gives a discarded value instead of an exception, and that is not an object,
    // so the next check catches it too.
    const auto json = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const auto* date = platform::member(json, "date");
    const auto* settings = object(json, "settings");
    const auto* externalIP = object(json, "externalIP");
    const auto* preferences = object(json, "preferences");
    if (!date || !settings || !externalIP || !preferences) return std::nullopt;
    auto when = platform::readDate(*date, DateCoding::iso8601);
    auto snapshot = FilterSettings::Snapshot::fromJSON(*settings, DateCoding::iso8601);
    auto ip = SettingsBackup::ExternalIP::fromJSON(*externalIP);
    auto chosen = SettingsBackup::Preferences::fromJSON(*preferences);
    auto answered = texts(platform::member(json, "answersAdded"));
    if (!when || !snapshot || !ip || !chosen || !answered) return std::nullopt;
    return BeforeImport{*when, std::move(*snapshot), std::move(*ip), std::move(*chosen), std::move(*answered)};
}

}  // namespace fenwarden
