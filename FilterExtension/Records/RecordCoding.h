#pragma once

// The strict JSON coding that every record of the control interface shares.
//
// A record is one JSON object keyed by its field names. Required fields are
// always written; absent optionals are left out, never written as null.
// A reader refuses the whole document when a required key is missing, null
// or of another JSON type, when an optional key holds another type, or when
// an enumeration text is none of its cases; a missing or null optional reads
// as absent and unknown keys are ignored. Counts are 64-bit integers that a
// fraction never passes for; times are seconds since 2001-01-01 UTC; flow
// identifiers are upper-case UUID text (lower case is read too). Documents
// are written compact.
//
// Each record declares `static std::optional<R> fromJSON(const nlohmann::json&)`
// and a `to_json` found by argument-dependent lookup, so records nest in
// each other, in lists and in maps with no further code. Include this header
// in source files only: it pulls in the whole JSON library.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace fenwarden {

// Reads the fields of one record in turn. After the first faulty key every
// further read is skipped and the record comes out empty.
class RecordReader {
public:
    // A document that is not a JSON object holds no record.
    explicit RecordReader(const nlohmann::json& document) : document(document), intact(document.is_object()) {}

    template <typename T>
    RecordReader& required(std::string_view key, T& field) {
        if (!intact) return *this;
        auto value = platform::readRequired<T>(document, key);
        if (value) {
            field = std::move(*value);
        } else {
            intact = false;
        }
        return *this;
    }

    template <typename T>
    RecordReader& optional(std::string_view key, std::optional<T>& field) {
        if (intact && !platform::readOptional(document, key, field)) intact = false;
        return *this;
    }

    // A text enumeration: the text must be one of its cases.
    template <typename Enumeration>
    RecordReader& required(std::string_view key, Enumeration& field,
                           std::optional<Enumeration> (*parse)(std::string_view)) {
        std::string text;
        required(key, text);
        if (!intact) return *this;
        auto value = parse(text);
        if (value) {
            field = *value;
        } else {
            intact = false;
        }
        return *this;
    }

    // The record read, or empty when any key was faulty.
    template <typename Record>
    std::optional<Record> result(Record record) const {
        if (!intact) return std::nullopt;
        return record;
    }

private:
    const nlohmann::json& document;
    bool intact;
};

// A record, or a list or map of records, from the text of one document;
// empty for text that is no JSON, passes `limits`, or that the reader refuses.
template <typename Record>
std::optional<Record> decodeRecord(std::string_view text, const platform::JSONLimits& limits = {}) {
    auto document = platform::parseJSON(text, limits);
    if (!document) return std::nullopt;
    return platform::readValue<Record>(*document);
}

// Compact JSON text of a record, or of a list or map of records.
template <typename Record>
std::string encodeRecord(const Record& record) {
    return platform::compactJSON(nlohmann::json(record));
}

}  // namespace fenwarden
