#pragma once

// Reading and writing dates of records in a DateCoding (JSON.h's rules
// otherwise: a mistyped or faulty value is no value).

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Data/JSON.h"
#include "Platform/Time/DateCoding.h"

namespace platform {

template <json_detail::JSONValue Json = nlohmann::json>
Json writeDate(Date date, DateCoding coding) {
    if (coding == DateCoding::iso8601) return date.iso8601();
    return date.secondsSinceReference;
}

template <json_detail::JSONValue Json>
std::optional<Date> readDate(const Json& value, DateCoding coding) {
    if (coding == DateCoding::seconds) return readValue<Date>(value);
    if (!value.is_string()) return std::nullopt;
    return fromInternetDateTime(value.template get_ref<const typename Json::string_t&>());
}

// readOptional and writeOptional (JSON.h) of a date in a coding.
template <json_detail::JSONValue Json>
bool readOptionalDate(const Json& object, std::string_view key, std::optional<Date>& field, DateCoding coding) {
    field.reset();
    const Json* value = member(object, key);
    if (!value || value->is_null()) return true;
    field = readDate(*value, coding);
    return field.has_value();
}

template <json_detail::JSONValue Json>
void writeOptionalDate(Json& object, std::string_view key, const std::optional<Date>& field, DateCoding coding) {
    if (field) object[std::string(key)] = writeDate<Json>(*field, coding);
}

}  // namespace platform
