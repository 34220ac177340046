/*
 * Stores a window's corner as text in the user defaults and reads it back. windowMoved writes
 * through toString; storedPlace parses the text again and gives the point only if one of the
 * screens passed in holds it, so a place on a screen since removed is ignored.
 */
#include "Fenwarden/Core/WindowPlace.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace fenwarden {

namespace {

constexpr std::string_view keyPrefix = "windowPlace.";
// Far beyond any screen, and well inside the toolkit's integer coordinates.
constexpr double farthestCoordinate = 1e6;

std::string placeKey(std::string_view name) { return std::string(keyPrefix) + std::string(name); }

// Spaces are trimmed first because from_chars does not skip them, and "{10, 20}" split at its
// comma leaves " 20".
std::optional<double> parseCoordinate(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must fill the whole text, so "12px" is refused. This also refuses "{1, 2, 3}",
    // whose second part is " 2, 3".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // from_chars also reads "inf" and "nan", which must not become a window position.
    if (!std::isfinite(value) || std::fabs(value) > farthestCoordinate) return std::nullopt;
    return value;
}

// Keeps six significant digits: 1234.567 is stored as 1234.57.
std::string coordinateText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

bool contains(const ScreenRect& screen, ScreenPoint point) {
    return point.x >= screen.x - 1 && point.x <= screen.x + screen.width + 1 && point.y >= screen.y - 1 &&
           point.y <= screen.y + screen.height + 1;
}

}  // namespace

std::optional<ScreenPoint> parseScreenPoint(std::string_view text) {
    // The length is tested first: front and back need a non-empty view, and size minus 2 must not
    // wrap around.
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, text.size() - 2);
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto x = parseCoordinate(text.substr(0, comma));
    const auto y = parseCoordinate(text.substr(comma + 1));
    if (!x || !y) return std::nullopt;
    return ScreenPoint{*x, *y};
}

std::string toString(ScreenPoint point) {
    std::string text(1, '{');
    text.append(coordinateText(point.x)).append(", ").append(coordinateText(point.y)).append(1, '}');
    return text;
}

WindowPlaces::WindowPlaces(platform::UserDefaults& defaults) : defaults(defaults) {}

WindowPlaces& WindowPlaces::shared() {
    // Never deleted, so the reference stays usable while other static objects are destroyed at
    // exit.
    static auto* places = new WindowPlaces(platform::UserDefaults::standard());
    return *places;
}

std::optional<ScreenPoint> WindowPlaces::storedPlace(std::string_view name,
                                                     const std::vector<ScreenRect>& screens) const {
    const auto text = platform::defaults::readText(defaults.persisted(), placeKey(name));
    if (!text) return std::nullopt;
    const auto point = parseScreenPoint(*text);
    if (!point) return std::nullopt;
    for (const auto& screen : screens) {
        if (contains(screen, *point)) return point;
    }
    return std::nullopt;
}

void WindowPlaces::windowMoved(std::string_view name, ScreenPoint topLeft) {
    if (saving) defaults.set(placeKey(name), toString(topLeft));
}

}  // namespace fenwarden
