/*
 * Switches the application between the platform's own look and Fusion with the application's
 * palettes, recording the former before the first change so that it can be put back.
 */
#include "Fenwarden/PlatformUI/AppearanceStyle.h"

#include <QApplication>
#include <QStyle>

#include "Fenwarden/Core/PersistedDefaults.h"
#include "Fenwarden/PlatformUI/AppPalette.h"

namespace fenwarden {

namespace {

// The platform's look, as it was before the application chose one.
struct PlatformLook {
    QString style;
    QPalette palette;
};

// The static is filled on the first call, so that call must come before the style or palette is
// changed. The style is kept by name because QApplication deletes the old style object when it is
// replaced.
const PlatformLook& platformLook() {
    static const PlatformLook look{QApplication::style()->name(), QApplication::palette()};
    return look;
}

}  // namespace

void applyAppearance(AppAppearance appearance) {
    const PlatformLook& platform = platformLook();
    switch (appearance) {
    case AppAppearance::system:
        QApplication::setStyle(platform.style);
        QApplication::setPalette(platform.palette);
        return;
    case AppAppearance::light:
    case AppAppearance::dark:
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setPalette(appPalette(appearance == AppAppearance::dark ? PaletteTone::dark : PaletteTone::light));
        return;
    }
}

const QPalette& platformPalette() { return platformLook().palette; }

void applyStoredAppearance() { applyAppearance(storedAppAppearance(persistedDefaults())); }

}  // namespace fenwarden
