/*
 * Draws the built-in SVG icons into pixmaps at the screen's pixel ratio, falling back from the
 * sibling icon to the application's own when it can't be drawn.
 */
#include "Fenwarden/PlatformUI/AppIcons.h"

#include <QApplication>
#include <QPainter>
#include <QSvgRenderer>

// Named so the linker keeps the pictures of the static library.
static void loadAppIcons() { Q_INIT_RESOURCE(AppIcons); }

namespace fenwarden {

namespace {

QPixmap rendered(const QString& path, int size) {
    // A static initialiser runs once, so the resources are registered before the first lookup and
    // not again.
    static const bool loaded = (loadAppIcons(), true);
    (void)loaded;
    QSvgRenderer renderer(path);
    if (!renderer.isValid() || size <= 0) return {};
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Size 16 at ratio 2 gives 32 by 32 pixels, shown as 16.
    QImage image(QSize(qRound(size * ratio), qRound(size * ratio)), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

}  // namespace

QPixmap appIconImage(int size) { return rendered(QStringLiteral(":/icons/fenwarden.svg"), size); }

QPixmap tamselIconImage(int size) {
    const QPixmap tamsel = rendered(QStringLiteral(":/icons/AppIconTamsel.svg"), size);
    return tamsel.isNull() ? appIconImage(size) : tamsel;
}

}  // namespace fenwarden
