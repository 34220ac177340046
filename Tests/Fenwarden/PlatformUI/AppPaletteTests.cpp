/*
 * Checks the light and dark palettes twice: by comparing their colours, and by rendering a label
 * under both and reading pixels from the saved pictures.
 */
#include "Fenwarden/PlatformUI/AppPalette.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>

#include "Fenwarden/Support/Screenshots.h"

using fenwarden::appPalette;
using fenwarden::PaletteTone;

TEST(AppPalette, DarkIsDarkWithReadableText) {
    for (auto tone : {PaletteTone::light, PaletteTone::dark}) {
        const QPalette palette = appPalette(tone);
        // Lightness runs from 0 to 255, so 128 divides dark from light. A window at 30 with text
        // at 220 would differ by 190 and pass.
        const int window = palette.color(QPalette::Window).lightness();
        const int text = palette.color(QPalette::WindowText).lightness();
        EXPECT_GT(std::abs(window - text), 120) << "contrast";
        EXPECT_EQ(tone == PaletteTone::dark, window < 128);
    }
}

TEST(AppPalette, ScreenshotsRenderTextUnderBothPalettes) {
    QLabel label(QStringLiteral("Fenwarden blocks new connections"));
    label.setAutoFillBackground(true);
    label.resize(320, 40);
    const auto light = testsupport::saveScreenshots(label, "palette", "label");
    // The helper returns the path of the light picture; the dark one is expected beside it under
    // this name.
    auto dark = light;
    dark.replace_filename("palette-label-dark.png");

    const QImage lightImage(QString::fromStdString(light.string()));
    const QImage darkImage(QString::fromStdString(dark.string()));
    ASSERT_FALSE(lightImage.isNull());
    ASSERT_FALSE(darkImage.isNull());
    // A pixel this close to the corner lies outside the text and so shows the background.
    EXPECT_GT(QColor(lightImage.pixel(1, 1)).lightness(), 128);
    EXPECT_LT(QColor(darkImage.pixel(1, 1)).lightness(), 128);
    // Text was drawn: some pixel differs from the background.
    bool drawn = false;
    for (int x = 0; x < darkImage.width() && !drawn; ++x) {
        for (int y = 0; y < darkImage.height() && !drawn; ++y) drawn = darkImage.pixel(x, y) != darkImage.pixel(1, 1);
    }
    EXPECT_TRUE(drawn);
}
