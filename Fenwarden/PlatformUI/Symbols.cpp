#include "Fenwarden/PlatformUI/Symbols.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

// The drawings are compiled into a static library: name them, so the linker
// keeps them. Outside any namespace, as the resource's functions are.
static void loadSymbols() { Q_INIT_RESOURCE(Symbols); }

namespace fenwarden {

namespace {

QString resourcePath(std::string_view name) {
    return QStringLiteral(":/symbols/") + QString::fromUtf8(name.data(), qsizetype(name.size())) +
           QStringLiteral(".svg");
}

// One layer (or the whole drawing, with an empty id), in one colour.
QImage layer(QSvgRenderer& renderer, const QString& id, QSize pixels, const QColor& colour) {
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    if (id.isEmpty()) {
        renderer.render(&painter);
    } else {
        // Elements are placed within the whole drawing's view box.
        const QRectF bounds = renderer.boundsOnElement(id);
        const QRectF box = renderer.viewBoxF();
        const double scale = double(pixels.width()) / box.width();
        renderer.render(&painter, id,
                        QRectF((bounds.x() - box.x()) * scale, (bounds.y() - box.y()) * scale, bounds.width() * scale,
                               bounds.height() * scale));
    }
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

}  // namespace

QPixmap Symbols::image(std::string_view name, int size, const Colours& colours) {
    static const bool loaded = (loadSymbols(), true);
    (void)loaded;
    QSvgRenderer renderer(resourcePath(name));
    if (!renderer.isValid() || size <= 0) return {};
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const QSize pixels(qRound(size * ratio), qRound(size * ratio));
    const QString primary = QStringLiteral("primary");
    const QString secondary = QStringLiteral("secondary");
    QImage drawn;
    if (renderer.elementExists(primary) && renderer.elementExists(secondary)) {
        // The primary layer is the sign drawn over the secondary's body, as a
        // checkmark over a filled shield.
        drawn = layer(renderer, secondary, pixels, colours.secondary.value_or(colours.primary));
        QPainter painter(&drawn);
        painter.drawImage(0, 0, layer(renderer, primary, pixels, colours.primary));
    } else {
        drawn = layer(renderer, {}, pixels, colours.primary);
    }
    QPixmap pixmap = QPixmap::fromImage(drawn);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon Symbols::icon(std::string_view name, int size) {
    const QPalette palette = QApplication::palette();
    QIcon icon;
    icon.addPixmap(image(name, size, {palette.color(QPalette::Active, QPalette::WindowText)}), QIcon::Normal);
    icon.addPixmap(image(name, size, {palette.color(QPalette::Disabled, QPalette::WindowText)}), QIcon::Disabled);
    icon.addPixmap(image(name, size, {palette.color(QPalette::Active, QPalette::HighlightedText)}), QIcon::Selected);
    return icon;
}

}  // namespace fenwarden
