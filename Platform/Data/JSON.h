#pragma once

// Reading and writing records as JSON on nlohmann-json.
//
// Readers go by the JSON type of a value, never coerce, and never throw:
//   - an integer type takes a JSON number without a fraction that fits it
//     (1.5 is no integer, nor is 300 a uint8_t; 2.0 and 1e3 are integers);
//   - a floating-point type takes any JSON number;
//   - bool takes only true and false, std::string only a JSON string;
//   - std::vector and string-keyed std::map take an array or object whose
//     every element reads;
//   - Date takes a number of seconds since the reference date;
//   - a record type with `static std::optional<T> fromJSON(const Json&)` reads
//     through it, so a record that refuses a value makes its container and
//     the record holding it refuse it too, without an exception;
//   - any other type is read through its from_json, whose exceptions count as
//     a faulty value.
// A strict record reader uses readRequired and readOptional and fails as a
// whole on the first faulty key; a tolerant one uses readTolerant, where a
// faulty key takes its default. Keys a record does not know are ignored.

#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Data/Bytes.h"
#include "Platform/Time/Date.h"

namespace platform {

// How much of a document from outside the parser builds. A document is
// refused as soon as it passes a bound, before the value that passes it is
// built, so text of any shape costs memory in proportion to the elements
// admitted, never to its nesting or its length alone.
struct JSONLimits {
    // Arrays and objects inside one another; the outermost is at depth 1.
    size_t depth = 64;
    // Values of every kind (scalars, arrays and objects; keys not counted).
    // Half a million cost at most about 45 MiB built, whatever their shape;
    // the largest state file, the looked-up names, holds about 150,000.
    size_t elements = size_t(1) << 19;

    // The statistics' address records, which may list up to 30,000
    // addresses for each of many programs.
    static JSONLimits large() { return {64, size_t(1) << 23}; }
};

// Parses one JSON document within `limits`; empty when the text is not
// exactly one or passes a limit. Every reader of outside text (control
// messages, state, settings and list files) goes through it.
std::optional<nlohmann::json> parseJSON(std::string_view text, const JSONLimits& limits = {});

// JSON text without white space; prettyJSON indents by two spaces. Text that
// is not valid UTF-8 is written with U+FFFD in its place, so writing never
// fails. A nlohmann::json object writes its keys sorted; an
// nlohmann::ordered_json object in the order they were set.
template <typename Json>
std::string compactJSON(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
template <typename Json>
std::string prettyJSON(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace json_detail {

// The serializer's characters handed on in pieces of at most `pieceLength`.
class PieceOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    static constexpr size_t pieceLength = size_t(64) << 10;

    explicit PieceOutput(const ByteSink& take);
    void write_character(char character) override;
    void write_characters(const char* characters, size_t length) override;
    // Hands on what is left; answers whether every piece was taken.
    bool finish();

private:
    void handOn();

    const ByteSink& take;
    std::string piece;
    bool taken = true;
};

template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsTextKeyedMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsTextKeyedMap<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T, typename Json>
concept SelfReading = requires(const Json& value) {
    { T::fromJSON(value) } -> std::same_as<std::optional<T>>;
};

template <typename Json>
concept JSONValue = std::same_as<Json, nlohmann::json> || std::same_as<Json, nlohmann::ordered_json>;

template <std::integral T>
bool fitsExactly(double number) {
    // 2^digits is the first value past the range; lower bounds are powers
    // of two as well, so both comparisons are exact.
    const double end = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double start = std::is_signed_v<T> ? -end : 0.0;
    return std::isfinite(number) && number == std::trunc(number) && number >= start && number < end;
}

template <std::integral T, typename Json>
std::optional<T> readInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        auto number = value.template get<uint64_t>();
        if (std::in_range<T>(number)) return T(number);
    } else if (value.is_number_integer()) {
        auto number = value.template get<int64_t>();
        if (std::in_range<T>(number)) return T(number);
    } else if (value.is_number_float()) {
        auto number = value.template get<double>();
        if (fitsExactly<T>(number)) return T(number);
    }
    return std::nullopt;
}

}  // namespace json_detail

// The text of compactJSON handed to `take` in pieces of at most 64 KiB, never
// whole: a document that holds a list of tens of megabytes is written without
// a second copy of it. Answers false when `take` refused a piece; nothing is
// handed on after that.
template <json_detail::JSONValue Json>
bool writeCompactJSON(const Json& value, const ByteSink& take) {
    // The library's own writer, which `dump` runs into one string, run into
    // an output of ours instead.
    const auto output = std::make_shared<json_detail::PieceOutput>(take);
    nlohmann::detail::serializer<Json>(output, ' ', Json::error_handler_t::replace).dump(value, false, false, 0);
    return output->finish();
}

// The whole value read as T (see the rules at the top of this file).
template <typename T, json_detail::JSONValue Json>
std::optional<T> readValue(const Json& value) {
    if constexpr (std::same_as<T, Json>) {
        return value;
    } else if constexpr (std::same_as<T, bool>) {
        if (value.is_boolean()) return value.template get<bool>();
        return std::nullopt;
    } else if constexpr (std::integral<T>) {
        return json_detail::readInteger<T>(value);
    } else if constexpr (std::floating_point<T>) {
        if (value.is_number()) return T(value.template get<double>());
        return std::nullopt;
    } else if constexpr (std::same_as<T, std::string>) {
        if (value.is_string()) return value.template get_ref<const std::string&>();
        return std::nullopt;
    } else if constexpr (std::same_as<T, Date>) {
        if (value.is_number()) return Date{value.template get<double>()};
        return std::nullopt;
    } else if constexpr (json_detail::IsVector<T>::value) {
        if (!value.is_array()) return std::nullopt;
        T elements;
        elements.reserve(value.size());
        for (const auto& element : value) {
            auto read = readValue<typename T::value_type>(element);
            if (!read) return std::nullopt;
            elements.push_back(std::move(*read));
        }
        return elements;
    } else if constexpr (json_detail::SelfReading<T, Json>) {
        return T::fromJSON(value);
    } else if constexpr (json_detail::IsTextKeyedMap<T>::value) {
        if (!value.is_object()) return std::nullopt;
        T entries;
        for (const auto& [key, element] : value.items()) {
            auto read = readValue<typename T::mapped_type>(element);
            if (!read) return std::nullopt;
            entries.emplace(key, std::move(*read));
        }
        return entries;
    } else {
        try {
            return value.template get<T>();
        } catch (const nlohmann::json::exception&) {
            return std::nullopt;
        }
    }
}

// The value under `key` of a JSON object; null when the value is not an
// object or has no such key.
template <json_detail::JSONValue Json>
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A key that must be there with a value of the right type; null is faulty.
template <typename T, json_detail::JSONValue Json>
std::optional<T> readRequired(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return readValue<T>(*value);
}

// A key that may be missing or null (the field is then empty); a value of
// another type is faulty. Answers false when faulty, leaving `field` empty.
template <typename T, json_detail::JSONValue Json>
bool readOptional(const Json& object, std::string_view key, std::optional<T>& field) {
    field.reset();
    const Json* value = member(object, key);
    if (!value || value->is_null()) return true;
    field = readValue<T>(*value);
    return field.has_value();
}

// A key whose missing, null or faulty value takes `fallback`.
template <typename T, json_detail::JSONValue Json>
T readTolerant(const Json& object, std::string_view key, T fallback) {
    const Json* value = member(object, key);
    if (!value) return fallback;
    auto read = readValue<T>(*value);
    return read ? std::move(*read) : std::move(fallback);
}

// Sets `key` only when the field has a value: absent optionals are left out.
template <typename T, json_detail::JSONValue Json>
void writeOptional(Json& object, std::string_view key, const std::optional<T>& field) {
    if (field) object[std::string(key)] = *field;
}

}  // namespace platform
