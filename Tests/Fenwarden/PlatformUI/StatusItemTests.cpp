/*
 * Checks the tray icon's images and tint, the events its menu passes to a delegate, and the choice
 * of files from command line arguments. Menu events are set off by popping up and hiding the real
 * menu, emitting its signals or sending it a Qt event, and the recorded order is then compared.
 * Only the tone test opens a bus connection: there a fake settings portal on a private bus answers
 * the status item.
 */
#include "Fenwarden/PlatformUI/StatusItem.h"

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QImage>
#include <QPainter>

#include "Fenwarden/App/AppDelegate.h"
#include "Fenwarden/PlatformUI/CommandLineFiles.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/BusServiceHost.h"
#include "Fenwarden/Support/FakeNotificationServer.h"
#include "Fenwarden/Support/PrivateBus.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

// A panel in its palette's tone with the status image drawn on it as the
// status item draws it there.
class TrayPreview final : public QWidget {
public:
    // The size is fixed and the background filled, so the screenshot shows the icon against the
    // palette's own window colour.
    explicit TrayPreview(StatusImage image) : image(image) {
        setAutoFillBackground(true);
        setFixedSize(44, 44);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // The tint comes from this widget's palette, so the same image is drawn light or dark to
        // suit the panel. An image 22 pixels wide sits in the middle: 11 + 22 + 11 = 44.
        painter.drawPixmap(11, 11, statusPixmap(image.name, image.dimmed, trayIconColour(toneOfPalette(palette()))));
    }

private:
    StatusImage image;
};

// Counts the pixels that are not fully transparent; each comparison adds 0 or 1.
int drawnPixels(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage();
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) drawn += qAlpha(image.pixel(x, y)) > 0;
    }
    return drawn;
}

TEST(StatusIcon, EveryLookHasItsImageAndStartingIsDimmed) {
    using Look = StatusMenu::Look;
    const std::vector<std::pair<Look, const char*>> looks{{Look::on, "on"},         {Look::attention, "attention"},
                                                          {Look::paused, "paused"}, {Look::off, "off"},
                                                          {Look::failure, "failure"}, {Look::starting, "starting"}};
    for (const auto& [look, name] : looks) {
        const StatusImage image = statusImage(look);
        const QPixmap pixmap = statusPixmap(image.name, image.dimmed, Qt::black);
        ASSERT_FALSE(pixmap.isNull()) << name;
        // A pixmap can be valid and still blank, so a minimum of drawn pixels is asked for as
        // well.
        EXPECT_GT(drawnPixels(pixmap), 20) << name;
        TrayPreview preview(image);
        testsupport::saveScreenshots(preview, "tray", name);
    }
    const QImage dimmed = statusPixmap("menu-on", true, Qt::black).toImage();
    const QImage full = statusPixmap("menu-on", false, Qt::black).toImage();
    // Both images are tinted with the same black, so dimming can only show in the alpha. The pixel
    // compared has to lie inside the drawn shape; on a transparent spot both values would be 0.
    EXPECT_LT(qAlpha(dimmed.pixel(11, 11)), qAlpha(full.pixel(11, 11)));
}

// The desktop's settings portal, stating a colour scheme.
class FakeSettingsPortal final : public QDBusVirtualObject {
public:
    explicit FakeSettingsPortal(uint scheme) : scheme(scheme) {}
    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false leaves the call unhandled, and QtDBus then answers the caller with an
        // error.
        if (message.member() != QStringLiteral("Read")) return false;
        // The value wrapped in one more variant, as the portal's "Read" has it.
        const QDBusVariant inner(QVariant::fromValue(scheme.load()));
        // QDBusVariant is what goes over the bus as a variant, while a QVariant only carries the
        // argument. A scheme of 1 is therefore sent as a variant holding a variant holding the
        // unsigned number 1.
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(inner)))));
        return true;
    }

    std::atomic<uint> scheme;
};

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// The lightness of the icon's drawn shape.
int iconLightness(const StatusItem& item) {
    const QImage image = const_cast<StatusItem&>(item).icon().icon().pixmap(22, 22).toImage();
    // Samples the middle of a 22 pixel icon. A fully transparent pixel reads as lightness 0, so it
    // can never pass for a light icon.
    return QColor::fromRgba(image.pixel(11, 11)).lightness();
}

TEST(StatusIcon, TheIconFollowsThePanelsToneNotTheApplicationsPalette) {
    EXPECT_EQ(toneOfColorScheme(1), PaletteTone::dark);
    EXPECT_EQ(toneOfColorScheme(2), PaletteTone::light);
    // Values other than 1 and 2 state no preference, which is kept apart from light by an empty
    // result.
    for (uint32_t none : {0u, 3u}) EXPECT_EQ(toneOfColorScheme(none), std::nullopt) << none;
    EXPECT_EQ(toneOfPalette(appPalette(PaletteTone::dark)), PaletteTone::dark);
    EXPECT_EQ(toneOfPalette(appPalette(PaletteTone::light)), PaletteTone::light);
    for (const auto& [desktops, dark] : {std::pair{"GNOME", true}, std::pair{"ubuntu:GNOME", true},
                                         std::pair{"KDE", false}, std::pair{"X-Cinnamon", false},
                                         std::pair{"XFCE", false}, std::pair{"", false}}) {
        EXPECT_EQ(panelIsAlwaysDark(desktops), dark) << desktops;
        // No bus is opened here, so the tone comes from the desktop's name or else from the
        // palette. "GNOME" gives dark in spite of the light palette, and "KDE" gives light because
        // the palette is.
        const PanelTone panel(QDBusConnection(QString()), appPalette(PaletteTone::light), desktops);
        EXPECT_EQ(panel.tone(), dark ? PaletteTone::dark : PaletteTone::light) << desktops;
    }
    EXPECT_GT(trayIconColour(PaletteTone::dark).lightness(), 200) << "light on a dark panel";
    EXPECT_LT(trayIconColour(PaletteTone::light).lightness(), 60) << "dark on a light panel";

    // The checks above need no bus and have already run when the rest is skipped.
    const auto bus = testsupport::PrivateBus::start();
    if (!bus) GTEST_SKIP() << "dbus-daemon is not available";
    testsupport::AppTestTime time;
    auto* portal = new FakeSettingsPortal(1);
    testsupport::BusServiceHost host(bus->address(), QStringLiteral("org.freedesktop.portal.Desktop"), portalPath,
                                     portal);
    ASSERT_TRUE(host.isRegistered());
    const QString clientName = QStringLiteral("tray-client");
    {
        // The palette belongs to the whole application, so it is put back at the end of the block
        // for the tests that follow.
        const QPalette own = QApplication::palette();
        QApplication::setPalette(appPalette(PaletteTone::light));  // the application chose light
        // Neither the "KDE" panel nor the light palette asks for a light icon, so only the
        // portal's answer of 1 can bring one about.
        StatusItem item(QDBusConnection::connectToBus(QString::fromStdString(bus->address()), clientName), "KDE");
        item.show("menu-on", false, "Filter on");
        // The portal's answer comes over the bus some time after the item is made, so the icon is
        // looked at repeatedly until it turns light.
        EXPECT_TRUE(testsupport::waitForBus(time, [&] { return iconLightness(item) > 200; }))
            << "a dark panel's icon is light";
        QApplication::setPalette(own);
    }
    // Closed only after the block has destroyed the status item that used the connection.
    QDBusConnection::disconnectFromBus(clientName);
}

TEST(StatusIcon, AMissingImageKeepsTheToolTip) {
    StatusItem item(QDBusConnection(QString()), "");
    // A valid image is shown first. The null icon afterwards then proves that the old image was
    // taken away and not just that none was ever set.
    item.show("menu-on", false, "Filter on");
    EXPECT_FALSE(item.icon().icon().isNull());
    item.show("menu-missing", false, "Filter off");
    EXPECT_TRUE(item.icon().icon().isNull());
    EXPECT_EQ(item.icon().toolTip(), QStringLiteral("Filter off"));
}

// Writes down each menu event as a word, in the order of arrival. With `menu` set it also adds a
// row when asked to update, as a delegate does that fills its menu only on opening.
class RecordingEvents final : public StatusMenuEvents {
public:
    void menuNeedsUpdate() override {
        calls.push_back("needsUpdate");
        if (menu) menu->addAction(QStringLiteral("Settings…"));
    }
    void menuWillOpen() override { calls.push_back("willOpen"); }
    void menuDidClose() override { calls.push_back("didClose"); }
    void menuWillHighlightItem(bool hasSubmenu) override { calls.push_back(hasSubmenu ? "submenu" : "item"); }
    std::vector<std::string> calls;
    QMenu* menu = nullptr;
};

TEST(StatusIcon, TheMenusEventsReachTheDelegate) {
    StatusItem item(QDBusConnection(QString()), "");
    RecordingEvents events;
    events.menu = &item.menu();
    item.attachMenu(events);
    item.menu().popup(QPoint(10, 10));
    // The single row was added by menuNeedsUpdate, so the delegate was asked before popup
    // returned.
    ASSERT_EQ(item.menu().actions().size(), 1);
    QMenu submenu(QStringLiteral("More"));
    QAction* more = item.menu().addMenu(&submenu);
    // The signal is emitted directly, so no pointer has to move. The plain row must be reported as
    // "item", and the row that opens a submenu as "submenu".
    item.menu().hovered(item.menu().actions().first());
    item.menu().hovered(more);
    item.menu().hide();
    EXPECT_EQ(events.calls, (std::vector<std::string>{"needsUpdate", "willOpen", "item", "submenu", "didClose"}));
}

TEST(StatusIcon, ThePointerLeavingARowForNoRowIsReported) {
    StatusItem item(QDBusConnection(QString()), "");
    RecordingEvents events;
    events.menu = &item.menu();
    item.attachMenu(events);
    item.menu().popup(QPoint(10, 10));
    QMenu submenu(QStringLiteral("More"));
    item.menu().hovered(item.menu().addMenu(&submenu));
    // Out into empty space: no row is active, and the menu says nothing of it.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&item.menu(), &leave);
    // Lets anything queued by the leave event run before the menu is hidden, so that its report
    // comes ahead of "didClose".
    QCoreApplication::processEvents();
    ASSERT_EQ(item.menu().activeAction(), nullptr);
    item.menu().hide();
    // Leaving for no row is reported like a row without a submenu, hence the "item" after
    // "submenu".
    EXPECT_EQ(events.calls, (std::vector<std::string>{"needsUpdate", "willOpen", "submenu", "item", "didClose"}));
}

// A relative name is resolved against the given folder and a file URL is turned into its path. The
// folder, the two files that do not exist and the web address are dropped, and what remains keeps
// the order of the arguments.
TEST(CommandLineFiles, OnlyRegularFilesCountAsAbsolutePaths) {
    testsupport::TemporaryFolder folder("arguments");
    // The space in the name shows that an argument is not split, and the other file's ending shows
    // that the extension is no condition.
    const auto settings = folder.path() / "my settings.fenwarden";
    const auto notes = folder.path() / "notes.txt";
    for (const auto& file : {settings, notes}) std::ofstream(file) << "{}";
    // The folder has the application's extension, so only its being a folder can rule it out.
    std::filesystem::create_directory(folder.path() / "folder.fenwarden");

    const QStringList arguments{
        QStringLiteral("my settings.fenwarden"),
        QStringLiteral("file://") + QString::fromStdString(notes.string()),
        QStringLiteral("folder.fenwarden"),
        QStringLiteral("missing.fenwarden"),
        QStringLiteral("https://example.com/a.fenwarden"),
        QStringLiteral("file:///nowhere/at/all.fenwarden"),
        QString(),
    };
    EXPECT_EQ(openedFiles(arguments, folder.path()), (std::vector<std::filesystem::path>{settings, notes}));
}

}  // namespace
}  // namespace fenwarden
