#pragma once

// The builder behind parseJSON, for the parsers in this folder that feed it
// part of a document.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"

namespace platform::detail {

// The library's own document builder, behind a gate that counts what it is
// about to build and stops the parse at the first value past a limit.
class BoundedJSONBuilder {
public:
    using Json = nlohmann::json;
    using Builder = nlohmann::detail::json_sax_dom_parser<Json>;

    BoundedJSONBuilder(Json& result, const JSONLimits& limits) : builder(result, false), limits(limits) {}

    bool null() { return admit() && builder.null(); }
    bool boolean(bool value) { return admit() && builder.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return admit() && builder.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return admit() && builder.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return admit() && builder.number_float(value, text);
    }
    bool string(Json::string_t& value) { return admit() && builder.string(value); }
    bool binary(Json::binary_t& value) { return admit() && builder.binary(value); }
    bool start_object(std::size_t size) { return enter() && builder.start_object(size); }
    bool key(Json::string_t& value) { return builder.key(value); }
    bool end_object() {
        --depth;
        return builder.end_object();
    }
    bool start_array(std::size_t size) { return enter() && builder.start_array(size); }
    bool end_array() {
        --depth;
        return builder.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return builder.parse_error(position, token, error);
    }

    // Whether the whole text was one document within the limits.
    bool complete() const { return !refused && !builder.is_errored(); }

private:
    bool admit() {
        refused = refused || ++elements > limits.elements;
        return !refused;
    }
    bool enter() {
        refused = refused || ++depth > limits.depth;
        return admit();
    }

    Builder builder;
    const JSONLimits& limits;
    size_t depth = 0;
    size_t elements = 0;
    bool refused = false;
};


}  // namespace platform::detail
