#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

// Widgets need one application object for the whole run; the offscreen
// platform renders real text without a display.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", /*overwrite=*/0);
    QApplication application(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
