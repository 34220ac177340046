#pragma once

// What the model's records share: one hash over several fields, and the
// decimal form of an instant in their row identities.

#include <cstddef>
#include <functional>
#include <string>

#include "Platform/Time/Date.h"

namespace fenwarden {

template <typename... Fields>
size_t hashFields(const Fields&... fields) {
    size_t hash = 0;
    // The usual combining step: every field moves the whole hash.
    ((hash ^= std::hash<Fields>{}(fields) + 0x9e3779b97f4a7c15ull + (hash << 6) + (hash >> 2)), ...);
    return hash;
}

// The seconds since 2001 in the shortest decimal form that reads back as the
// same number.
std::string decimalSeconds(platform::Date date);

}  // namespace fenwarden

template <>
struct std::hash<platform::Date> {
    size_t operator()(const platform::Date& date) const noexcept {
        return std::hash<double>{}(date.secondsSinceReference);
    }
};
