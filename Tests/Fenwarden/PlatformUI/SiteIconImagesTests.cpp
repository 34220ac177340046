/*
 * Gives SiteIconImages::squarePNG encoded images and unusable bytes, and checks that it answers
 * with a 64 × 64 PNG or with nothing. The images are made in memory and encoded by Qt, and each
 * answer is decoded again to look at its size and pixels.
 */
#include "Fenwarden/PlatformUI/SiteIconImages.h"

#include <optional>
#include <string>

#include <QBuffer>
#include <QImage>
#include <gtest/gtest.h>

namespace {

using fenwarden::SiteIconImages;

std::string encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes into `bytes` and has to be open before the image is saved to it.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes.toStdString();
}

QImage filled(int width, int height, QImage::Format format, Qt::GlobalColor color) {
    QImage image(width, height, format);
    image.fill(color);
    return image;
}

std::optional<QImage> squared(const std::string& bytes) {
    auto png = SiteIconImages::standard().squarePNG(platform::asBytes(bytes));
    if (!png) return std::nullopt;
    return QImage::fromData(png->data(), int(png->size()), "PNG");
}

TEST(SiteIconImagesTest, StretchesImagesToA64PixelSquare) {
    // One image has to shrink and lose its 2:1 shape, the other has to grow from 32 pixels and
    // comes in another file format.
    const std::string wide = encoded(filled(100, 50, QImage::Format_ARGB32, Qt::green), "PNG");
    const std::string icon = encoded(filled(32, 32, QImage::Format_ARGB32, Qt::blue), "ICO");
    for (const auto& bytes : {wide, icon}) {
        auto image = squared(bytes);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), QSize(64, 64));
        EXPECT_TRUE(image->hasAlphaChannel());
        EXPECT_EQ(image->pixel(0, 0), image->pixel(63, 63));
    }
}

TEST(SiteIconImagesTest, RefusesWhatIsNoUsableImage) {
    const std::string whole = encoded(filled(40, 40, QImage::Format_ARGB32, Qt::red), "PNG");
    // A small file that announces 5,000 × 5,000 pixels: 100 MB decoded.
    const std::string huge = encoded(filled(5000, 5000, QImage::Format_Mono, Qt::color0), "PNG");
    // Makes sure the file's length cannot be the reason for the refusal. At one bit per pixel the
    // image is 625 bytes × 5,000 rows, about 3 MB, which PNG compresses to far less.
    ASSERT_LT(huge.size(), 100'000u);
    // The first 33 bytes of a PNG are its 8 byte signature and the 25 byte header chunk, so
    // "header only" announces a size but holds no pixels.
    for (const auto& [name, bytes] : {std::pair<const char*, std::string>{"empty", ""},
                                      {"text", "<html>not an icon</html>"},
                                      {"truncated", whole.substr(0, whole.size() / 2)},
                                      {"header only", whole.substr(0, 33)},
                                      {"huge", huge}}) {
        EXPECT_EQ(SiteIconImages::standard().squarePNG(platform::asBytes(bytes)), std::nullopt) << name;
    }
}

}  // namespace
