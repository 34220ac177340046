#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <QDBusConnection>
#include <QObject>
#include <QPalette>
#include <QString>

#include "Fenwarden/PlatformUI/AppPalette.h"

namespace fenwarden {

// The desktop's "color-scheme" setting: 1 prefers dark, 2 prefers light;
// anything else states no preference.
std::optional<PaletteTone> toneOfColorScheme(uint32_t scheme);
// Dark when the palette's window colour is.
PaletteTone toneOfPalette(const QPalette& palette);
// Whether the desktop named as XDG_CURRENT_DESKTOP names it (a list split by
// ":") draws its panel dark in every colour scheme, as GNOME Shell's top bar.
bool panelIsAlwaysDark(std::string_view desktops);

// The tone of the desktop's panels, which a tray icon follows whatever
// appearance the application chose for its own windows: dark on a desktop
// whose panel always is, else the colour scheme the desktop states through
// its settings portal, else the tone of the palette the platform gave the
// application. The portal is asked once, without waiting for it. Main thread.
class PanelTone final : public QObject {
public:
    PanelTone(QDBusConnection bus, QPalette platform, std::string_view desktops);

    PaletteTone tone() const {
        if (alwaysDark) return PaletteTone::dark;
        return stated.value_or(toneOfPalette(platform));
    }
    // After the portal's answer changed the tone.
    std::function<void()> onChange;

private:
    void state(std::optional<PaletteTone> tone);

    QDBusConnection bus;
    QPalette platform;
    bool alwaysDark = false;
    std::optional<PaletteTone> stated;
};

}  // namespace fenwarden
