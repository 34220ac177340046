#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "Fenwarden/Support/ScratchHome.h"
#include "Support/TemporaryFolder.h"

// Widgets need one application object for the whole run; the offscreen
// platform renders real text without a display. Whatever the tests or Qt
// write for "the user" (settings, QtProject.conf from a file dialog, caches)
// goes into a home of the run's own, never into the home of whoever runs them.
int main(int argc, char** argv) {
    const testsupport::TemporaryFolder home("fenwarden-test-home");
    testsupport::useScratchHome(home.path().string());
    setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
