/*
 * Draws named status images in a single colour and shows one of them as a tray icon whose clicks
 * pop up a menu. The name and dimming given to show are stored, so paintIcon can draw the same
 * image again when the panel reports a change. The menu's signals go straight to the delegate,
 * while an event filter adds the case the signals leave out: no row is active any more.
 */
#include "Fenwarden/PlatformUI/StatusItem.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QPainter>
#include <QSvgRenderer>

#include "Fenwarden/PlatformUI/AppearanceStyle.h"

// The images are compiled into a static library: name them, so the linker
// keeps them. Outside any namespace, as the resource's functions are.
static void loadStatusImages() { Q_INIT_RESOURCE(StatusImages); }

namespace fenwarden {

namespace {

// How strongly a dimmed image is drawn.
constexpr double dimmedOpacity = 0.35;

QString resourcePath(std::string_view image) {
    return QStringLiteral(":/status/") + QString::fromUtf8(image.data(), qsizetype(image.size())) +
           QStringLiteral(".svg");
}

}  // namespace

QPixmap applicationIconImage(const QPalette& palette, int size) {
    const QIcon own = QApplication::windowIcon();
    if (!own.isNull()) return own.pixmap(size, size);
    return statusPixmap("menu-on", false, palette.color(QPalette::Highlight), size);
}

QPixmap statusPixmap(std::string_view image, bool dimmed, const QColor& colour, int size) {
    static const bool loaded = (loadStatusImages(), true);
    (void)loaded;
    QSvgRenderer renderer(resourcePath(image));
    if (!renderer.isValid()) return {};
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setOpacity(dimmed ? dimmedOpacity : 1.0);
    renderer.render(&painter);
    // The shape's own colour does not count: only where it is drawn.
    painter.setOpacity(1.0);
    // SourceIn keeps the alpha already drawn and replaces only the colour. A solid pixel of a
    // dimmed image has alpha 0.35 here and ends as `colour` at alpha 0.35; untouched pixels stay
    // transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), colour);
    return pixmap;
}

QColor trayIconColour(PaletteTone tone) { return appPalette(tone).color(QPalette::WindowText); }

StatusItem::StatusItem(QDBusConnection bus, std::string_view desktops)
    : panel(std::move(bus), platformPalette(), desktops) {
    // A change before the first show does no harm: the image name is still empty and paintIcon
    // returns.
    panel.onChange = [this] { paintIcon(); };
}

StatusItem::~StatusItem() = default;

// The delegate is kept by address here and in the connections, so it must outlive this item.
void StatusItem::attachMenu(StatusMenuEvents& events) {
    this->events = &events;
    statusMenu.installEventFilter(this);
    // This signal comes before the menu is on screen, so rows the delegate changes now are in
    // place when it opens.
    connect(&statusMenu, &QMenu::aboutToShow, this, [&events] {
        events.menuNeedsUpdate();
        events.menuWillOpen();
    });
    connect(&statusMenu, &QMenu::aboutToHide, this, [&events] { events.menuDidClose(); });
    connect(&statusMenu, &QMenu::hovered, this,
            [&events](QAction* action) { events.menuWillHighlightItem(action && action->menu()); });
    connect(&trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
            statusMenu.popup(QCursor::pos());
        }
    });
}

bool StatusItem::eventFilter(QObject* watched, QEvent* event) {
    const bool moved = event->type() == QEvent::Leave || event->type() == QEvent::MouseMove;
    // The menu settles its active row after this filter: look once it has.
    if (watched == &statusMenu && moved) {
        // Queued on this object, so the check is dropped if the item is gone by then. The menu may
        // also have closed meanwhile, hence the test for visibility there.
        QMetaObject::invokeMethod(this, [this] { reportWhenNoRowIsActive(); }, Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void StatusItem::reportWhenNoRowIsActive() {
    if (events && statusMenu.isVisible() && !statusMenu.activeAction()) events->menuWillHighlightItem(false);
}

// Without a system tray the image and title are kept all the same, and a later call can show the
// icon.
void StatusItem::show(std::string_view shownImage, bool shownDimmed, const std::string& title) {
    image = std::string(shownImage);
    dimmed = shownDimmed;
    paintIcon();
    trayIcon.setToolTip(QString::fromStdString(title));
    if (QSystemTrayIcon::isSystemTrayAvailable()) trayIcon.show();
}

void StatusItem::paintIcon() {
    if (image.empty()) return;
    const QPixmap pixmap = statusPixmap(image, dimmed, trayIconColour(panel.tone()));
    QIcon icon(pixmap);
    // A mask icon lets the desktop recolour it where it supports that.
    icon.setIsMask(true);
    trayIcon.setIcon(pixmap.isNull() ? QIcon() : icon);
}

}  // namespace fenwarden
