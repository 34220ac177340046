/*
 * Takes the bridge through the requests that end in an alert, lets the fixture's fake presenter
 * collect those alerts, then builds a real Qt message box from each and saves a picture of it. The
 * file panels follow, built directly and checked for their options before they are drawn. Alerts
 * and state names are matched by position alone, so a request added or moved needs the same change
 * in the list of names.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Fenwarden/Bridge/BridgeFixture.h"
#include "Fenwarden/PlatformUI/FilePanels.h"
#include "Fenwarden/PlatformUI/QtAlertPresenter.h"
#include "Fenwarden/Settings/SettingsFixture.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Tests/Support/Sanitizers.h"

// After the project's headers, whose names Qt's macros would take.
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>

namespace fenwarden::testing {
namespace {

using Mode = Policy::ListMode;

// Shared by the panel that is built and the search for its label, so both use the same text.
constexpr const char* settingsMessage = "The file contains your lists, links to subscriptions and settings.";

// Renders each state and checks that something besides the background was
// drawn.
void shoot(QWidget& widget, const std::string& state) {
    // Takes the larger of hint and minimum in each direction: a hint of 300 by 200 becomes 420 by
    // 200.
    widget.resize(widget.sizeHint().expandedTo(QSize(420, 160)));
    const auto file = testsupport::saveScreenshots(widget, "bridge-dialogs", state);
    const QImage image(QString::fromStdString(file.string()));
    // A failed assertion here leaves only this function; the caller goes on to the next state.
    ASSERT_FALSE(image.isNull()) << state;
    bool drawn = false;
    for (int y = 0; y < image.height() && !drawn; y += 2) {
        // Compares every second pixel of every second row with the top left corner. The flag is in
        // both loop conditions, so the first difference ends the search.
        for (int x = 0; x < image.width() && !drawn; x += 2) drawn = image.pixel(x, y) != image.pixel(0, 0);
    }
    EXPECT_TRUE(drawn) << state;
}

TEST(BridgeDialogsScreenshots, TheBridgesDialogsAndPanels) {
    BridgeWorld world;
    auto& bridge = *world.bridge;
    auto& settings = *world.settings;
    settings.setEntries({"a.example"}, false);
    bridge.switchListMode(Mode::blocklist);
    // Switches the store directly, so that the next request to the bridge asks for the way back,
    // from blocklist to allowlist.
    settings.switchListMode(Mode::blocklist);
    settings.setEntries({"b.example"}, false);
    bridge.switchListMode(Mode::allowlist);
    bridge.confirmClearList(3, [] {});
    bridge.presentAlert(bridge.makeClearBlockLogAlert(), [] {});
    std::vector<platform::UUID> links;
    for (const auto& [url, mode, closed] : {std::tuple{"https://lists.example/white.txt", Mode::allowlist, false},
                                            std::tuple{"https://lists.example/black.txt", Mode::blocklist, false},
                                            std::tuple{"https://lists.example/closed.txt", Mode::blocklist, true}}) {
        // Each pass copies the whole list, appends one link and assigns the list back. The id is
        // kept because the bridge is asked about a link by id.
        auto all = settings.links.get();
        all.push_back(testsupport::makeLink(url, mode, closed));
        links.push_back(all.back().id);
        settings.links = all;
    }
    // Asks in the order the links were made, which gives the names for white, black and closed.
    // The restore request then reuses the first link and comes eighth.
    for (const auto& id : links) bridge.confirmUnsubscribe(id);
    bridge.confirmRestorePrevious(links.front());

    const std::vector<std::string> states{"list-mode-to-black", "list-mode-to-white", "clear-list",
                                          "clear-block-log",    "unsubscribe-white",  "unsubscribe-black",
                                          "unsubscribe-closed", "restore"};
    // Must stop the test: with fewer alerts than names the loop would index past the end.
    ASSERT_EQ(world.alerts.shown().size(), states.size());
    for (size_t index = 0; index < states.size(); ++index) {
        std::unique_ptr<QMessageBox> box(QtAlertPresenter::makeBox(world.alerts.shown()[index], nullptr));
        shoot(*box, states[index]);
    }

    // Qt's file dialogs read folders on threads of their own, whose locks
    // ThreadSanitizer cannot see in an uninstrumented Qt; it would report them.
    if (testsupport::threadSanitizer) GTEST_SKIP() << "the panels read folders on Qt's own threads";
    // Filled by a function called on the spot, because an initializer list would have to copy the
    // unique pointers.
    const std::vector<std::pair<std::string, std::unique_ptr<QFileDialog>>> panels = [] {
        std::vector<std::pair<std::string, std::unique_ptr<QFileDialog>>> made;
        made.emplace_back("save-panel", QtFilePanels::saveTextDialog("White List.txt"));
        made.emplace_back("open-text-panel",
                          QtFilePanels::openTextDialog("Text files up to 8 MB are accepted. Addresses in the file are "
                                                       "separated by line breaks, spaces or commas."));
        made.emplace_back("open-programs-panel", QtFilePanels::openProgramsDialog());
        made.emplace_back("save-settings-panel",
                          QtFilePanels::saveSettingsDialog("Fenwarden Settings 2026-03-02.fenwarden", settingsMessage));
        return made;
    }();
    // These checks must stay ahead of the drawing loop, which sets DontUseNativeDialog on each
    // panel and would make the test of that option below pass regardless. The indexes follow the
    // order of creation above.
    EXPECT_EQ(panels[0].second->acceptMode(), QFileDialog::AcceptSave);
    // Keeps what follows the last slash, so the folder does not matter. With nothing selected,
    // value(0) gives an empty string and the check fails without a crash.
    EXPECT_EQ(panels[0].second->selectedFiles().value(0).section('/', -1), QStringLiteral("White List.txt"));
    EXPECT_EQ(panels[1].second->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(panels[2].second->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(panels[2].second->directory().absolutePath(), QStringLiteral("/usr/share/applications"));
    // The settings file's panel is Qt's own wherever it runs, to carry its message.
    EXPECT_TRUE(panels[3].second->testOption(QFileDialog::DontUseNativeDialog));
    // The search goes through nested widgets too. Exactly one label may carry the message, so a
    // missing one fails as well as a doubled one.
    const auto labels = panels[3].second->findChildren<QLabel*>();
    EXPECT_EQ(std::count_if(labels.begin(), labels.end(),
                            [](const QLabel* label) { return label->text() == QString(settingsMessage); }),
              1);
    for (const auto& [state, dialog] : panels) {
        // Qt's own dialog: no platform offers another offscreen.
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        shoot(*dialog, state);
    }
}

}  // namespace
}  // namespace fenwarden::testing
