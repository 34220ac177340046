/*
 * Draws country codes through flagImage and inspects the resulting pixels, sizes and cache keys.
 * Two helpers turn a pixmap into something measurable: the box its visible pixels fill, in points,
 * and its least blended colour. Placement is judged from the first and the globe's tint from the
 * second. Each fixture holds the picture for an empty code, the globe, which serves as the
 * reference for "no flag". The last test paints a table of codes as a widget for screenshots.
 */
#include "Fenwarden/StatusMenu/Views/FlagImage.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QImage>
#include <QPainter>

#include "Fenwarden/PlatformUI/AppPalette.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden {
namespace {

const QString emojiFamily = QStringLiteral("Noto Color Emoji");

// The rectangle of pixels drawn more than faintly, in points.
QRectF drawnRect(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    // A default QRect is null and uniting it with a pixel gives just that pixel, so the first
    // visible pixel starts the box. If nothing passes the threshold, the result has zero width and
    // height.
    QRect drawn;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) > 16) drawn |= QRect(x, y, 1, 1);
        }
    }
    // The image is in device pixels. At a ratio of 2, a flag 32 pixels wide comes out as 16
    // points, so the expectations hold on any screen scale.
    const double ratio = pixmap.devicePixelRatio();
    return QRectF(drawn.x() / ratio, drawn.y() / ratio, drawn.width() / ratio, drawn.height() / ratio);
}

// Edge pixels are blended with transparency, so the pixel with the highest alpha shows the drawing
// colour best. On a tie the first one met stays, and an empty image gives transparent.
QColor mostOpaque(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QColor found(Qt::transparent);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixelColor(x, y).alpha() > found.alpha()) found = image.pixelColor(x, y);
        }
    }
    return found;
}

bool sameImage(const QPixmap& a, const QPixmap& b) {
    return a.toImage() == b.toImage();
}

// The member below is initialised before SetUp runs, so flagImage is called once even where the
// font is missing and the test is then skipped.
class FlagImageTest : public testing::Test {
protected:
    void SetUp() override {
        if (!QFontDatabase::hasFamily(emojiFamily)) GTEST_SKIP() << "the emoji font is not installed";
    }
    const QPixmap globe = flagImage("");
};

TEST_F(FlagImageTest, OneCachedImagePerCodeWhateverItsCase) {
    const QPixmap flag = flagImage("DE");
    EXPECT_EQ(flag.deviceIndependentSize(), QSizeF(16, 12));
    EXPECT_FALSE(sameImage(flag, globe));
    // Copies of one pixmap share a cache key, while a redraw gets a new key even with identical
    // pixels. Comparing keys therefore proves reuse, which comparing images could not.
    for (const char* code : {"de", "De", "dE"}) EXPECT_EQ(flagImage(code).cacheKey(), flag.cacheKey()) << code;
    // Every later ask is the stored image, not a bitmap drawn again.
    for (int ask = 0; ask < 1000; ++ask) ASSERT_EQ(flagImage("DE").cacheKey(), flag.cacheKey());
    EXPECT_FALSE(sameImage(flagImage("EU"), globe)) << "the union's flag is drawn as any country's";
    EXPECT_FALSE(sameImage(flagImage("FR"), flag));
}

TEST_F(FlagImageTest, EverythingButAFlagIsTheGlobe) {
    EXPECT_EQ(globe.deviceIndependentSize(), QSizeF(16, 12));
    EXPECT_GT(drawnRect(globe).width(), 8);
    // Codes without a flag, wrong lengths, digits, a space and non-ASCII text. "\xC3\x89" is one
    // letter but two bytes, so a check of the byte length alone would let it through.
    const std::vector<std::string> codes{"QQ", "ZZ", "", "D", "DEU", "D1", "1D", "D\xC3\x89", "d\xC3\xA9", "\xC3\x89",
                                         "D ", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"};
    for (const auto& code : codes) {
        // Asked twice: a code without a flag is tried anew and never stored as one.
        EXPECT_TRUE(sameImage(flagImage(code), globe)) << code;
        EXPECT_TRUE(sameImage(flagImage(code), globe)) << code;
    }
    // FR has a flag in the emoji font, so here the family alone decides: without its font a good
    // code falls back to the globe.
    EXPECT_TRUE(sameImage(flagImage("FR", {}, QStringLiteral("No Such Family")), globe));
}

TEST_F(FlagImageTest, TheGlobeTakesThePalettesPlaceholderColourCentredInTheBox) {
    for (const PaletteTone tone : {PaletteTone::light, PaletteTone::dark}) {
        const QPalette palette = appPalette(tone);
        const QPixmap image = flagImage("QQ", palette);
        const QColor expected = palette.color(QPalette::PlaceholderText);
        const QColor ink = mostOpaque(image);
        EXPECT_NEAR(ink.red(), expected.red(), 2);
        EXPECT_NEAR(ink.green(), expected.green(), 2);
        EXPECT_NEAR(ink.blue(), expected.blue(), 2);
        EXPECT_NEAR(drawnRect(image).center().x(), 8, 0.5);
        EXPECT_NEAR(drawnRect(image).center().y(), 6, 0.5);
    }
}

TEST_F(FlagImageTest, FlagsFitTheBoxTouchingTheirLongSides) {
    // Qatar's flag is far wider than 4:3, Switzerland's square.
    const QRectF wide = drawnRect(flagImage("QA"));
    // The box is 16 by 12 points. A wide flag fills all 16 across and is centred on y = 6; a
    // square one fills all 12 down and is centred on x = 8.
    EXPECT_EQ(wide.width(), 16);
    EXPECT_LT(wide.height(), 12);
    EXPECT_NEAR(wide.center().y(), 6, 0.5);
    const QRectF square = drawnRect(flagImage("CH"));
    EXPECT_EQ(square.height(), 12);
    EXPECT_LT(square.width(), 16);
    EXPECT_NEAR(square.center().x(), 8, 0.5);
}

// The codes with their images in the widget's own palette, a few to a row.
class FlagTable final : public QWidget {
public:
    explicit FlagTable(std::vector<std::string> codes) : codes(std::move(codes)) {
        setAutoFillBackground(true);
        // The parameter hides the member and has been moved from, hence this->codes. Rows round
        // up: 30 codes in 6 columns give (30 + 5) / 6 = 5 rows, so the widget is 464 by 108.
        setFixedSize(columns * cellWidth + 8, int((this->codes.size() + columns - 1) / columns) * cellHeight + 8);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        for (size_t i = 0; i < codes.size(); ++i) {
            const int x = 4 + int(i % columns) * cellWidth;
            const int y = 4 + int(i / columns) * cellHeight;
            // Moving a 12-point image down by 4 centres it in the 20-point cell. The text starts
            // at 22, which leaves 6 points after the 16-point image.
            painter.drawPixmap(x, y + 4, flagImage(codes[i], palette()));
            painter.drawText(QRect(x + 22, y, cellWidth - 22, cellHeight), Qt::AlignVCenter,
                             QString::fromStdString(codes[i].empty() ? "(none)" : codes[i]));
        }
    }

private:
    static constexpr int columns = 6;
    static constexpr int cellWidth = 76;
    static constexpr int cellHeight = 20;
    std::vector<std::string> codes;
};

TEST_F(FlagImageTest, Screenshots) {
    FlagTable table({"DE", "FR", "GB", "US", "JP", "CN", "BR", "IN", "CA", "AU", "SE", "NL", "CH", "VA", "QA",
                     "NP", "EU", "UN", "ZA", "KR", "UA", "IL", "AE", "MX", "QQ", "ZZ", "", "D1", "DEU", "xk"});
    testsupport::saveScreenshots(table, "flags", "table");
}

}  // namespace
}  // namespace fenwarden
