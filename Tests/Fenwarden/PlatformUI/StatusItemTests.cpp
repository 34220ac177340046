#include "Fenwarden/PlatformUI/StatusItem.h"

#include <fstream>

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "Fenwarden/PlatformUI/CommandLineFiles.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

// Draws a status image in its own palette's text colour, as a tray draws a
// template image.
class TrayPreview final : public QWidget {
public:
    explicit TrayPreview(StatusImage image) : image(image) {
        setAutoFillBackground(true);
        setFixedSize(44, 44);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(11, 11, statusPixmap(image.name, image.dimmed, palette().color(QPalette::WindowText)));
    }

private:
    StatusImage image;
};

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
        EXPECT_GT(drawnPixels(pixmap), 20) << name;
        TrayPreview preview(image);
        testsupport::saveScreenshots(preview, "tray", name);
    }
    const QImage dimmed = statusPixmap("menu-on", true, Qt::black).toImage();
    const QImage full = statusPixmap("menu-on", false, Qt::black).toImage();
    EXPECT_LT(qAlpha(dimmed.pixel(11, 11)), qAlpha(full.pixel(11, 11)));
}

TEST(StatusIcon, AMissingImageKeepsTheToolTip) {
    StatusItem item;
    item.show("menu-on", false, "Filter on");
    EXPECT_FALSE(item.icon().icon().isNull());
    item.show("menu-missing", false, "Filter off");
    EXPECT_TRUE(item.icon().icon().isNull());
    EXPECT_EQ(item.icon().toolTip(), QStringLiteral("Filter off"));
}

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
    StatusItem item;
    RecordingEvents events;
    events.menu = &item.menu();
    item.attachMenu(events);
    item.menu().popup(QPoint(10, 10));
    ASSERT_EQ(item.menu().actions().size(), 1);
    QMenu submenu(QStringLiteral("More"));
    QAction* more = item.menu().addMenu(&submenu);
    item.menu().hovered(item.menu().actions().first());
    item.menu().hovered(more);
    item.menu().hide();
    EXPECT_EQ(events.calls, (std::vector<std::string>{"needsUpdate", "willOpen", "item", "submenu", "didClose"}));
}

TEST(StatusIcon, ThePointerLeavingARowForNoRowIsReported) {
    StatusItem item;
    RecordingEvents events;
    events.menu = &item.menu();
    item.attachMenu(events);
    item.menu().popup(QPoint(10, 10));
    QMenu submenu(QStringLiteral("More"));
    item.menu().hovered(item.menu().addMenu(&submenu));
    // Out into empty space: no row is active, and the menu says nothing of it.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&item.menu(), &leave);
    QCoreApplication::processEvents();
    ASSERT_EQ(item.menu().activeAction(), nullptr);
    item.menu().hide();
    EXPECT_EQ(events.calls, (std::vector<std::string>{"needsUpdate", "willOpen", "submenu", "item", "didClose"}));
}

TEST(CommandLineFiles, OnlyRegularFilesCountAsAbsolutePaths) {
    testsupport::TemporaryFolder folder("arguments");
    const auto settings = folder.path() / "my settings.fenwarden";
    const auto notes = folder.path() / "notes.txt";
    for (const auto& file : {settings, notes}) std::ofstream(file) << "{}";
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
