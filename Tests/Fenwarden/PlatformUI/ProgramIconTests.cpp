/*
 * Checks how a program's icon is chosen and then drawn. ProgramItem::icon() picks a source from
 * the application entry, the file or the kind of program, in that order, and programIcon() turns a
 * source into an image. The choice is remembered per program, so tests that change the entries
 * must reset AppNames to see the effect.
 */
#include "Fenwarden/PlatformUI/ProgramIcon.h"

#include <QImage>

#include <gtest/gtest.h>

#include "Fenwarden/Core/ProgramItem.h"
#include "Fenwarden/Core/ProgramNamesFixture.h"

namespace fenwarden {
namespace {

using Kind = ProgramIconSource::Kind;

class ProgramIconTest : public testing::ProgramNamesTest {};

TEST_F(ProgramIconTest, TheSourceIsTheApplicationElseTheFileElseTheKindOfProgram) {
    entry(systemApps(), "org.example.Editor", "Name=Editor\nIcon=accessories-text-editor\n");
    entry(systemApps(), "org.example.Plain", "Name=Plain\n");
    const auto tool = program("tool");
    const auto native = std::string(SecureConnectionApp::nativePrefix) + "Tunnel";

    struct Case {
        std::string label;
        ProgramItem item;
        ProgramIconSource source;
    };
    // The first item's identifier has no entry of its own; it is found through org.example.Editor,
    // and that icon wins although the tool file exists. The paths under /nonexistent make the file
    // step fail, which leaves the identifier to decide between a secure connection and a generic
    // application.
    const std::vector<Case> cases{
        {"the application's icon, before the file",
         {"Editor", "org.example.Editor.Helper", tool.string(), std::nullopt},
         {Kind::entryIcon, "accessories-text-editor"}},
        {"an application without an icon", {"Plain", "org.example.Plain", std::nullopt, std::nullopt},
         {Kind::genericApplication, ""}},
        {"the file's icon", {"tool", tool.string(), tool.string(), std::nullopt}, {Kind::file, tool.string()}},
        {"the system's VPN without a file", {"Tunnel", native, "/nonexistent/tunnel", std::nullopt},
         {Kind::secureConnection, ""}},
        {"nothing known", {"ghost", "org.example.Ghost", "/nonexistent/ghost", std::nullopt},
         {Kind::genericApplication, ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.item.icon(), c.source) << c.label;
}

TEST_F(ProgramIconTest, AnIconIsLookedUpOncePerProgram) {
    const ProgramItem item{"tool", "org.example.Tool", std::nullopt, std::nullopt};
    EXPECT_EQ(item.icon().kind, Kind::genericApplication);
    entry(systemApps(), "org.example.Tool", "Name=Tool\nIcon=tool\n");
    // The entry exists by now, but the first answer was remembered, so the icon stays generic
    // until the reset below.
    EXPECT_EQ(item.icon().kind, Kind::genericApplication);
    AppNames::resetForTest({{systemApps()}, {}, "en"});
    EXPECT_EQ(item.icon().kind, Kind::entryIcon);
}

TEST_F(ProgramIconTest, EverySourceGivesAnImage) {
    const auto picture = root.path() / "picture.png";
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::darkGreen);
    ASSERT_TRUE(image.save(QString::fromStdString(picture.string())));
    const auto tool = program("tool");

    // Theme names and paths that do not exist are included because a source may be out of date by
    // the time it is drawn, and these too must end in a usable picture.
    const std::vector<ProgramIconSource> sources{
        {Kind::entryIcon, "a-theme-icon-nobody-has"},
        {Kind::entryIcon, picture.string()},
        {Kind::entryIcon, "/nonexistent/picture.png"},
        {Kind::file, tool.string()},
        {Kind::file, "/nonexistent/tool"},
        {Kind::secureConnection, ""},
        {Kind::genericApplication, ""},
    };
    for (const auto& source : sources) {
        const QIcon icon = programIcon(source);
        EXPECT_FALSE(icon.isNull()) << source.value;
        // An icon can be non-null and still have nothing to draw, for instance when it was made
        // from a missing file, so a pixmap is requested as well.
        EXPECT_FALSE(icon.pixmap(32).isNull()) << source.value;
    }
}

}  // namespace
}  // namespace fenwarden
