/*
 * Saves pictures of the settings pages and of a gallery of the controls they are built from. Each
 * page test changes the model, opens a new window on it, settles the time and saves the picture;
 * the window is gone before the next change. `shoot` also fails when a picture is of one colour
 * throughout, so an empty page doesn't pass unseen. The gallery builds its widgets itself and
 * brings a popover into the same picture.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/LimitsButton.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SheetFrame.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/SettingsWindow/RecordingPageServices.h"
#include "Fenwarden/SettingsWindow/Views/SettingsWindow.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden::testing {
namespace {

using State = SecureConnectionApp::State;

// Saves light and dark shots and checks that more than the background was drawn.
void shoot(QWidget& widget, std::string_view page, std::string_view state) {
    const auto file = testsupport::saveScreenshots(widget, page, state);
    const QImage image(QString::fromStdString(file.string()));
    // Leaves only this helper, not the test that called it, and keeps the loop below from reading
    // pixels of a null image.
    ASSERT_FALSE(image.isNull()) << page << "-" << state;
    bool drawn = false;
    // Looks at every third pixel in both directions and stops at the first that differs from the
    // top left corner. A blank image of 920 by 700 costs 307 x 234 samples; a mark under three
    // pixels wide and high can slip through.
    for (int y = 0; y < image.height() && !drawn; y += 3) {
        for (int x = 0; x < image.width() && !drawn; x += 3) drawn = image.pixel(x, y) != image.pixel(0, 0);
    }
    EXPECT_TRUE(drawn) << page << "-" << state;
}

// `time` is declared first, so it exists before the model and the services and is destroyed after
// them.
class SettingsScreenshots : public ::testing::Test {
protected:
    std::unique_ptr<SettingsWindow> open(SettingsPage page) {
        auto window = std::make_unique<SettingsWindow>(model, page, services);
        window->showWindow();
        time.settle();
        return window;
    }

    // The window lives only for this call, so each picture starts from a page built on the model
    // as it is now.
    void shootPage(SettingsPage page, std::string_view name, std::string_view state) {
        auto window = open(page);
        shoot(*window, name, state);
    }

    testsupport::AppTestTime time;
    UIModel model;
    RecordingPageServices services;
};

TEST_F(SettingsScreenshots, EveryPage) {
    // Goes through the list of pages itself, so a page added there gets its picture, named after
    // it, with no change here.
    for (const SettingsPage page : allSettingsPages) shootPage(page, "window", toString(page));
}

TEST_F(SettingsScreenshots, FilterPage) {
    // Relies on the list mode a new model starts with. Nothing is set back at the end, as gtest
    // makes a new fixture, and so a new model, for each test.
    shootPage(SettingsPage::filter, "filter", "whitelist");
    model.listMode = Policy::ListMode::blocklist;
    model.splitRoutes = true;
    model.splitRoutesProblem = std::optional<std::string>("noNetwork");
    shootPage(SettingsPage::filter, "filter", "blacklist-problem");
}

TEST_F(SettingsScreenshots, SecureConnectionPage) {
    model.searchingPrograms = false;
    shootPage(SettingsPage::secureConnection, "secure", "empty");
    model.searchingPrograms = true;
    shootPage(SettingsPage::secureConnection, "secure", "searching");
    // The search is still on, so the searching line stands below these three programs. The long
    // name has no file and is there to force wrapping.
    model.secureConnectionApps = std::vector<SecureConnectionItem>{
        {{.name = "WireGuard Tunnel", .bundle = "/usr/bin/wg-quick", .file = "/usr/bin/wg-quick"}, State::proposed},
        {{.name = "OpenVPN", .bundle = "system:openvpn", .file = "/usr/sbin/openvpn"}, State::allowed},
        {{.name = "A program with a rather long name that has to wrap somewhere", .bundle = "org.example.long"},
         State::ignored},
    };
    shootPage(SettingsPage::secureConnection, "secure", "rows");
}

TEST_F(SettingsScreenshots, GeneralAndAboutPages) {
    shootPage(SettingsPage::general, "general", "default");
    shootPage(SettingsPage::about, "about", "default");
}

TEST_F(SettingsScreenshots, ControlsGallery) {
    // Stands on the stack and owns the controls: a layout makes the widgets added to it children
    // of its parent, so they are deleted together with the gallery.
    QWidget gallery;
    gallery.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&gallery);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);
    auto* box = new Box({.title = "Box title", .note = "A note under the title of the box.", .limits = "What the box cannot do.",
                         .footer = "A footer note below the rows."});
    box->addRow(new SwitchLine({.title = "A switch", .detail = "Its description, a second line.", .limits = "Its limits."},
                               true, nullptr));
    auto* disabled = new SwitchLine({.title = "A disabled switch"}, false, nullptr);
    disabled->setEnabled(false);
    box->addRow(disabled);
    box->addRow(new AddField({"Address", "example.com", "Add"}, [] {}));
    box->addRow(new SearchField("Search", nullptr));
    layout->addWidget(box);
    auto* targeted = new Box({.title = "A targeted box", .targeted = true});
    targeted->addRow(new Note("A note in a targeted row."));
    layout->addWidget(targeted);
    layout->addWidget(new Warning("A warning that wraps when the text is long enough to need a second line here."));
    layout->addWidget(new ErrorText("An error text."));
    auto* limits = new LimitsButton("The popover of a limitations button: its text wraps within 300 points.");
    auto* line = new Line(Qt::AlignVCenter);
    line->add(new Labels("Labels", "with a detail line")).addSpace(16).add(limits);
    layout->addWidget(line);
    auto* sheetContent = new Note("The sheet's content, padded by itself.");
    // The frame is given content that brings its own margins, so they are set here before it is
    // handed over.
    sheetContent->setContentsMargins(sheetContentPadding);
    auto* sheet = new SheetFrame("A sheet frame", 420, sheetContent);
    sheet->addButton(new QPushButton("Cancel"));
    sheet->addButton(new QPushButton("Done"));
    layout->addWidget(sheet);
    layout->addStretch(1);
    // Adds 120 to the height the content asks for. The stretch at the end of the layout takes this
    // space, so the controls above aren't pulled apart.
    gallery.resize(640, gallery.sizeHint().height() + 120);
    gallery.show();
    // The button must have its final place before the click, since the popover's position is read
    // and used below.
    time.settle();
    limits->click();
    // Stops the test when nothing opened, before the popover's pointer is used.
    ASSERT_TRUE(limits->shown());
    // The popover is a window of its own: place it into the shot where it opened.
    QFrame* popover = limits->openPopover();
    // Read before the change of parent: as a window the popover has a position on the screen, and
    // afterwards its position counts from the gallery's corner.
    const QPoint at = gallery.mapFromGlobal(popover->pos());
    popover->setParent(&gallery, Qt::Widget);
    // Keeps the right edge inside the picture: with a gallery 640 wide and a popover 300 wide, an
    // x of 400 becomes 340.
    popover->move(std::min(at.x(), gallery.width() - popover->width()), at.y());
    // Changing the parent hides a widget in Qt, so it has to be shown again; raising it then puts
    // it above the controls it overlaps.
    popover->show();
    popover->raise();
    shoot(gallery, "controls", "gallery");
}

}  // namespace
}  // namespace fenwarden::testing
