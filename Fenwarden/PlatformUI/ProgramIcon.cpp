/*
 * Turns an icon source into an image by trying the specific icon first and falling back in steps.
 * Theme names, image paths and files that yield nothing end at the generic application icon, which
 * itself falls back from the theme to the style's file icon.
 */
#include "Fenwarden/PlatformUI/ProgramIcon.h"

#include <QFileIconProvider>
#include <QFileInfo>

namespace fenwarden {

namespace {

QIcon themeIcon(const QString& name, const QIcon& fallback) {
    const QIcon icon = QIcon::fromTheme(name);
    return icon.isNull() ? fallback : icon;
}

QIcon genericApplicationIcon() {
    return themeIcon("application-x-executable", QFileIconProvider().icon(QFileIconProvider::File));
}

QIcon fileIcon(const QString& path) {
    const QIcon icon = QFileIconProvider().icon(QFileInfo(path));
    return icon.isNull() ? genericApplicationIcon() : icon;
}

// "Icon" holds an absolute path to an image or the name of a theme icon.
QIcon entryIcon(const QString& value) {
    if (value.startsWith('/')) {
        const QIcon icon(value);
        // An icon built from a path is not null even if the file cannot be loaded, so `isNull()`
        // on it would not do. It is rejected only when it lists no sizes and also renders nothing
        // at 32 pixels.
        return icon.availableSizes().isEmpty() && icon.pixmap(32).isNull() ? genericApplicationIcon() : icon;
    }
    return themeIcon(value, genericApplicationIcon());
}

}  // namespace

QIcon programIcon(const ProgramIconSource& source) {
    const QString value = QString::fromStdString(source.value);
    switch (source.kind) {
        case ProgramIconSource::Kind::entryIcon:
            return entryIcon(value);
        case ProgramIconSource::Kind::file:
            return fileIcon(value);
        case ProgramIconSource::Kind::secureConnection:
            return themeIcon("network-vpn", genericApplicationIcon());
        case ProgramIconSource::Kind::genericApplication:
            // Leaves the switch for the generic icon below, which also answers a value outside the
            // enumeration.
            break;
    }
    return genericApplicationIcon();
}

}  // namespace fenwarden
