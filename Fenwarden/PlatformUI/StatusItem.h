#pragma once

#include <string>
#include <string_view>

#include <QColor>
#include <QDBusConnection>
#include <QMenu>
#include <QObject>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "Fenwarden/PlatformUI/ApplicationShell.h"
#include "Fenwarden/PlatformUI/PanelTone.h"

namespace fenwarden {

// A status image ("menu-on" …) drawn in one colour, as a template image is;
// dimmed ones faintly. Null when there is no such image.
QPixmap statusPixmap(std::string_view image, bool dimmed, const QColor& colour, int size = 22);
// The colour of the tray icon on a panel of `tone`: the text colour of the
// application's palette of that tone.
QColor trayIconColour(PaletteTone tone);
// The application's icon, `size` points square: the window icon the desktop
// gave it, else the status image "menu-on" in the palette's highlight colour.
QPixmap applicationIconImage(const QPalette& palette, int size);

// The status item: a tray icon that pops up our own menu at the cursor. The
// menu is not the tray's context menu, which the desktop would export and
// strip of custom rows. The menu's events go to the delegate. The icon
// follows the tone of the panels of `desktops` (XDG_CURRENT_DESKTOP), as
// read over `bus`, not the application's appearance.
class StatusItem final : public QObject {
public:
    StatusItem(QDBusConnection bus, std::string_view desktops);
    ~StatusItem() override;

    // From now on the menu's events go to `events`; the icon shows once it
    // has an image.
    void attachMenu(StatusMenuEvents& events);
    // The image by name in the colour of the panel's tone (no image when it
    // is missing), dimmed or not; the title is the tool tip.
    void show(std::string_view image, bool dimmed, const std::string& title);

    QMenu& menu() { return statusMenu; }
    QSystemTrayIcon& icon() { return trayIcon; }

protected:
    // Hears the pointer leave a row for no row, which the menu reports as no
    // highlight at all.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void paintIcon();
    void reportWhenNoRowIsActive();

    StatusMenuEvents* events = nullptr;
    QSystemTrayIcon trayIcon;
    QMenu statusMenu;
    PanelTone panel;
    std::string image;
    bool dimmed = false;
};

}  // namespace fenwarden
