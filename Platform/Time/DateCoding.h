#pragma once

// How a record writes its dates in JSON: as numbers of seconds since the
// reference date, as every stored or exchanged record does unless told, or as
// internet date-time text ("2026-03-02T09:15:30Z"), as files do that people
// carry between devices and read.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Time/Date.h"

namespace platform {

enum class DateCoding { seconds, iso8601 };

// Reads only the internet date-time that `Date::iso8601()` writes:
// "YYYY-MM-DDThh:mm:ss", then "Z" or "+hh:mm"/"-hh:mm", with a real day of its
// month and no fraction, leap second or lower-case letter. (Date.cpp)
std::optional<Date> fromInternetDateTime(std::string_view text);

}  // namespace platform
