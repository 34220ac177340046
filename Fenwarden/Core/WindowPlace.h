#pragma once

// Where the application's windows were last left: "windowPlace.<name>" holds
// the frame's top-left corner as "{x, y}" in screen coordinates. Main thread
// only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

struct ScreenPoint {
    double x = 0;
    double y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// "{x, y}" with finite coordinates of at most a screen's reach; none for
// anything else.
std::optional<ScreenPoint> parseScreenPoint(std::string_view text);
std::string toString(ScreenPoint point);

// Remembers window places; its saving switch is turned off for good when the
// product's settings are removed.
class WindowPlaces {
public:
    explicit WindowPlaces(platform::UserDefaults& defaults);

    static WindowPlaces& shared();

    // The stored place of a window when a screen (grown by one point on every
    // side) holds it; none means centre the window.
    std::optional<ScreenPoint> storedPlace(std::string_view name, const std::vector<ScreenRect>& screens) const;
    // A window moved: stored while saving is on.
    void windowMoved(std::string_view name, ScreenPoint topLeft);

    void stopSaving() { saving = false; }
    bool isSaving() const { return saving; }

private:
    platform::UserDefaults& defaults;
    bool saving = true;
};

}  // namespace fenwarden
