#include "Fenwarden/StatusMenu/Views/FlagImage.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QTextLayout>

#include "Fenwarden/PlatformUI/Symbols.h"

namespace fenwarden {

namespace {

// The box every flag is fitted into, in points.
constexpr double boxWidth = 16;
constexpr double boxHeight = 12;
// The emoji is drawn this large onto a square canvas, its baseline well
// above the bottom so that nothing of it is cut off.
constexpr int emojiPixels = 96;
constexpr int canvasPixels = 160;
constexpr QPointF baseline(16, 120);
// Pixels at most this opaque are the emoji's soft edge, not its picture.
constexpr int coveredAlpha = 16;
// A pair of letters that names no country: the font's glyph for it is the
// one it shows for every pair it has no flag for.
constexpr std::string_view unknownCountry = "ZZ";

double pixelRatio() {
    return qApp ? qApp->devicePixelRatio() : 1.0;
}

// The code upper-cased when it is two letters A to Z.
std::optional<std::string> countryCode(std::string_view country) {
    if (country.size() != 2) return std::nullopt;
    std::string code;
    for (char letter : country) {
        if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z') return std::nullopt;
        code += letter;
    }
    return code;
}

// The regional indicator symbols that spell `code`.
QString indicators(std::string_view code) {
    QString text;
    for (const char letter : code) {
        const char32_t scalar = U'\U0001F1E6' + char32_t(letter - 'A');
        text += QString::fromUcs4(&scalar, 1);
    }
    return text;
}

QFont emojiFont(const QString& family) {
    QFont font(family);
    font.setPixelSize(emojiPixels);
    // Another font's glyphs would pass for the family's own.
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

struct Shaped {
    QGlyphRun run;
    double ascent = 0;
};

// `text` shaped in `font`, when that makes exactly one glyph.
std::optional<Shaped> oneGlyph(const QString& text, const QFont& font) {
    QTextLayout layout(text, font);
    layout.beginLayout();
    const QTextLine line = layout.createLine();
    layout.endLayout();
    const QList<QGlyphRun> runs = layout.glyphRuns();
    if (runs.size() != 1 || runs.front().glyphIndexes().size() != 1) return std::nullopt;
    return Shaped{runs.front(), line.ascent()};
}

// The glyph the family shows for a pair it has no flag for, if it has one.
std::optional<quint32> unknownFlagGlyph(const QString& family) {
    static std::map<QString, std::optional<quint32>> glyphs;
    const auto found = glyphs.find(family);
    if (found != glyphs.end()) return found->second;
    const auto shaped = oneGlyph(indicators(unknownCountry), emojiFont(family));
    const std::optional<quint32> glyph =
        shaped ? std::optional<quint32>(shaped->run.glyphIndexes().front()) : std::nullopt;
    glyphs.emplace(family, glyph);
    return glyph;
}

// `image` cut to the pixels that are more than faintly covered; none when
// they do not span at least two rows and two columns.
std::optional<QImage> croppedToCover(const QImage& image) {
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(row[x]) <= coveredAlpha) continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    if (left >= right || top >= bottom) return std::nullopt;
    return image.copy(left, top, right - left + 1, bottom - top + 1);
}

// The emoji flag of an upper-cased code, cropped; none when the family is
// missing or draws no flag for it.
std::optional<QImage> flagBitmap(const std::string& code, const QString& family) {
    if (!QFontDatabase::hasFamily(family)) return std::nullopt;
    const auto shaped = oneGlyph(indicators(code), emojiFont(family));
    if (!shaped || shaped->run.glyphIndexes().front() == unknownFlagGlyph(family)) return std::nullopt;
    QImage canvas(canvasPixels, canvasPixels, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    {
        QPainter painter(&canvas);
        // Glyph positions are measured from the line's top.
        painter.drawGlyphRun(QPointF(baseline.x(), baseline.y() - shaped->ascent), shaped->run);
    }
    return croppedToCover(canvas);
}

// `content`, in pixels, centred in a 16 × 12 point image at `ratio`.
QPixmap inBox(QImage content, double ratio) {
    QImage box(qRound(boxWidth * ratio), qRound(boxHeight * ratio), QImage::Format_ARGB32_Premultiplied);
    box.fill(Qt::transparent);
    content.setDevicePixelRatio(1);
    {
        QPainter painter(&box);
        painter.drawImage(QPoint((box.width() - content.width()) / 2, (box.height() - content.height()) / 2), content);
    }
    QPixmap pixmap = QPixmap::fromImage(box);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

// `bitmap` fitted into the box, touching its long sides.
QPixmap fittedFlag(const QImage& bitmap, double ratio) {
    const double aspect = double(bitmap.width()) / bitmap.height();
    const QSizeF points = aspect > boxWidth / boxHeight ? QSizeF(boxWidth, boxWidth / aspect)
                                                        : QSizeF(boxHeight * aspect, boxHeight);
    const QSize pixels(std::max(1, qRound(points.width() * ratio)), std::max(1, qRound(points.height() * ratio)));
    // Smooth scaling averages the large bitmap down; drawing it scaled would only sample it.
    return inBox(bitmap.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation), ratio);
}

QPixmap globe(const QColor& colour, double ratio) {
    static std::map<std::pair<QRgb, double>, QPixmap> made;
    const auto key = std::make_pair(colour.rgba(), ratio);
    auto found = made.find(key);
    if (found == made.end()) {
        constexpr int globePoints = 12;
        found = made.emplace(key, inBox(Symbols::image("globe", globePoints, {colour}).toImage(), ratio)).first;
    }
    return found->second;
}

struct Flag {
    QImage bitmap;
    QPixmap image;
};

}  // namespace

QPixmap flagImage(std::string_view country, const QPalette& palette, const QString& family) {
    static std::map<std::pair<QString, std::string>, Flag> flagCache;
    const double ratio = pixelRatio();
    const auto code = countryCode(country);
    if (!code) return globe(palette.color(QPalette::PlaceholderText), ratio);
    const auto key = std::make_pair(family, *code);
    auto found = flagCache.find(key);
    if (found == flagCache.end()) {
        // Nothing is kept for a code without a flag: the font may be installed later.
        auto bitmap = flagBitmap(*code, family);
        if (!bitmap) return globe(palette.color(QPalette::PlaceholderText), ratio);
        found = flagCache.emplace(key, Flag{*bitmap, fittedFlag(*bitmap, ratio)}).first;
    }
    Flag& flag = found->second;
    // A screen of another scale needs the image redrawn, from the bitmap, not the font.
    if (flag.image.devicePixelRatio() != ratio) flag.image = fittedFlag(flag.bitmap, ratio);
    return flag.image;
}

}  // namespace fenwarden
