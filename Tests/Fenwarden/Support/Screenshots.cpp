/*
 * Grabs one widget twice, under a light and a dark palette, into PNG files below the build folder.
 * The folder is made on demand. The widget's own palette is read before the first change and put
 * back after the last grab.
 */
#include "Fenwarden/Support/Screenshots.h"

#include <string>

#include <QPixmap>

#include "BuildPaths.h"
#include "Fenwarden/PlatformUI/AppPalette.h"

namespace testsupport {

namespace {

std::filesystem::path screenshotsFolder() {
    return std::filesystem::path(FENWARDEN_BUILD_DIR) / "screenshots";
}

bool saveUnder(QWidget& widget, fenwarden::PaletteTone tone, const std::filesystem::path& file) {
    widget.setPalette(fenwarden::appPalette(tone));
    // A widget that was never shown may not have its style applied yet, so that happens before the
    // grab.
    widget.ensurePolished();
    return widget.grab().save(QString::fromStdString(file.string()), "PNG");
}

}  // namespace

std::filesystem::path saveScreenshots(QWidget& widget, std::string_view page, std::string_view state) {
    const auto folder = screenshotsFolder();
    std::filesystem::create_directories(folder);
    const std::string name = std::string(page) + "-" + std::string(state);
    const auto light = folder / (name + ".png");
    const QPalette own = widget.palette();
    saveUnder(widget, fenwarden::PaletteTone::light, light);
    saveUnder(widget, fenwarden::PaletteTone::dark, folder / (name + "-dark.png"));
    widget.setPalette(own);
    return light;
}

}  // namespace testsupport
