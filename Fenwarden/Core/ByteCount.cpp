#include "Fenwarden/Core/ByteCount.h"

#include <array>
#include <cmath>

#include "Platform/Text/Numbers.h"

namespace fenwarden {

namespace {

struct Unit {
    double size;
    std::string_view format;
    int fractionDigits;
};

constexpr std::array<Unit, 4> units{{
    {1e3, "%@ KB", 0},
    {1e6, "%@ MB", 1},
    {1e9, "%@ GB", 2},
    {1e12, "%@ TB", 2},
}};

// The value that `magnitude` shows as in `unit`, after rounding.
double rounded(double magnitude, const Unit& unit) {
    const double scale = std::pow(10.0, unit.fractionDigits);
    return std::nearbyint(magnitude / unit.size * scale) / scale;
}

}  // namespace

std::string formatByteCount(int64_t bytes, std::string_view language) {
    if (bytes == 0) return platform::localized("Zero KB");
    // As a double, so that the most negative count has a magnitude too.
    const double value = double(bytes);
    const double magnitude = std::fabs(value);
    if (magnitude < units.front().size) {
        return localizedFormat(magnitude == 1 ? "%@ byte" : "%@ bytes", platform::text::formatInteger(bytes, language));
    }
    // The largest unit the count reaches once rounded: 999,999 bytes are 1 MB, not 1000 KB.
    size_t chosen = 0;
    while (chosen + 1 < units.size() && rounded(magnitude, units[chosen]) >= 1000) ++chosen;
    const Unit& unit = units[chosen];
    return localizedFormat(unit.format,
                           platform::text::formatDecimal(value / unit.size, 0, unit.fractionDigits, language));
}

}  // namespace fenwarden
