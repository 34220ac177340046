/*
 * Checks how window positions are read from text, which of them count as being on a screen, and
 * how a widget is placed and its moves saved. The fixture keeps one place in a defaults file in a
 * temporary folder. Tests put raw text there, let WindowPlaces or restoreWindowPlace act on it,
 * then read the saved text back.
 */
#include "Fenwarden/PlatformUI/WindowPlacement.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include "Support/TemporaryFolder.h"

namespace fenwarden {
namespace {

TEST(WindowPlace, StoredTextsAreReadOnlyAsFinitePoints) {
    // Both braces and exactly two numbers are required, while the space after the comma is
    // optional. 1e12 is finite but still refused, so size is limited too.
    const std::vector<std::pair<std::string, std::optional<ScreenPoint>>> cases{
        {"{10, 20}", ScreenPoint{10, 20}},
        {"{-5.5,7}", ScreenPoint{-5.5, 7}},
        {"{x}", std::nullopt},
        {"{1}", std::nullopt},
        {"{nan, 1}", std::nullopt},
        {"{inf, 1}", std::nullopt},
        {"{1e12, 0}", std::nullopt},
        {"{1, 2, 3}", std::nullopt},
        {"10, 20", std::nullopt},
        {"{}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parseScreenPoint(text), expected) << text;
    EXPECT_EQ(toString(ScreenPoint{12, -3}), "{12, -3}");
}

class WindowPlaceTest : public ::testing::Test {
protected:
    void store(std::string text) { defaults.set("windowPlace.main", std::move(text)); }
    std::optional<std::string> stored() const {
        // Reads the persisted text without going through places, so a position that is off every
        // screen can still be seen.
        return platform::defaults::readText(defaults.persisted(), "windowPlace.main");
    }

    // Order matters: defaults needs the folder's path, and places is built on defaults.
    testsupport::TemporaryFolder folder{"window-place"};
    platform::UserDefaults defaults{folder.path() / "defaults.json"};
    WindowPlaces places{defaults};
    // Two screens side by side.
    std::vector<ScreenRect> screens{{0, 0, 1000, 800}, {1000, 0, 800, 600}};
};

TEST_F(WindowPlaceTest, APlaceWithinOnePointOfAScreenIsUsedAndTwoOutsideIsNot) {
    // The screens end at x = 1800, so 1801 passes and 1802 fails. At x = 1500 the second screen's
    // height of 600 applies, so 602 fails although the first screen reaches 800.
    const std::vector<std::pair<std::string, bool>> cases{
        {"{-1, -1}", true},    {"{1801, 10}", true},  {"{1500, 601}", true}, {"{-2, 10}", false},
        {"{1802, 10}", false}, {"{1500, 602}", false}, {"{nan, 1}", false},  {"{x}", false},
    };
    for (const auto& [text, placed] : cases) {
        store(text);
        EXPECT_EQ(places.storedPlace("main", screens).has_value(), placed) << text;
    }
}

TEST_F(WindowPlaceTest, AWindowIsPlacedOrCentredAndItsMovesAreStored) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const std::vector<ScreenRect> screen{{double(available.x()), double(available.y()), double(available.width()),
                                          double(available.height())}};
    QWidget placed;
    placed.resize(200, 100);
    store("{40, 30}");
    restoreWindowPlace(placed, "main", places, screen);
    EXPECT_EQ(placed.pos(), QPoint(40, 30));

    QWidget centred;
    centred.resize(200, 100);
    store("{-2000, 30}");
    restoreWindowPlace(centred, "main", places, screen);
    EXPECT_EQ(centred.frameGeometry().center(), available.center());
    centred.show();
    EXPECT_EQ(stored(), "{-2000, 30}") << "placing is no move: the stored place stays";

    centred.move(70, 80);
    // Lets pending window events be handled before the stored text is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(stored(), "{70, 80}");

    places.stopSaving();
    centred.move(90, 95);
    QCoreApplication::processEvents();
    EXPECT_EQ(stored(), "{70, 80}") << "nothing is stored once saving is off";
}

}  // namespace
}  // namespace fenwarden
