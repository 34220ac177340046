#include "Fenwarden/PlatformUI/Symbols.h"

#include <set>

#include <gtest/gtest.h>

#include <QImage>

#include "Fenwarden/Core/SettingsPage.h"

namespace fenwarden {
namespace {

// The colours drawn opaquely enough to count, without their alpha.
std::set<QRgb> inks(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    std::set<QRgb> found;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() > 200) found.insert(pixel.rgb());
        }
    }
    return found;
}

TEST(SymbolsTest, EverySymbolThePagesNameIsDrawnInItsColour) {
    std::vector<std::string> names{"circle", "largecircle.fill.circle", "app.dashed", "exclamationmark.triangle",
                                   "arrow.up.right", "info.circle", "checkmark.circle.fill"};
    for (const SettingsPage page : allSettingsPages) names.emplace_back(symbol(page));
    for (const auto& name : names) {
        const QPixmap pixmap = Symbols::image(name, 20, {Qt::red});
        ASSERT_FALSE(pixmap.isNull()) << name;
        EXPECT_EQ(pixmap.width(), 20) << name;
        EXPECT_EQ(inks(pixmap), std::set<QRgb>{QColor(Qt::red).rgb()}) << name;
    }
}

TEST(SymbolsTest, TwoLayersTakeTheirOwnColoursAndUnknownNamesDrawNothing) {
    const auto both = inks(Symbols::image("lock.shield", 24, {Qt::red, QColor(Qt::blue)}));
    EXPECT_TRUE(both.count(QColor(Qt::red).rgb()));
    EXPECT_TRUE(both.count(QColor(Qt::blue).rgb()));
    EXPECT_EQ(inks(Symbols::image("lock.shield", 24, {Qt::red})), std::set<QRgb>{QColor(Qt::red).rgb()})
        << "the second layer takes the first colour when it has none";
    EXPECT_TRUE(Symbols::image("no.such.symbol", 24, {Qt::red}).isNull());
    EXPECT_TRUE(Symbols::image("circle", 0, {Qt::red}).isNull());
}

}  // namespace
}  // namespace fenwarden
