#include "Fenwarden/PlatformUI/SiteIconImages.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace fenwarden {

namespace {

constexpr int side = 64;
// 16 MiB of decoded pixels at four bytes each; an icon needs far less, and a
// small file that announces a huge picture must not cost that much memory.
constexpr qint64 pixelLimit = (qint64(16) << 20) / 4;

class QtSiteIconImages final : public SiteIconImages {
public:
    std::optional<platform::Bytes> squarePNG(platform::ByteSpan encoded) const override {
        // The bytes are only read while the reader lives.
        QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(encoded.data()),
                                                   qsizetype(encoded.size()));
        QBuffer source(&bytes);
        source.open(QIODevice::ReadOnly);
        QImageReader reader(&source);
        // The global allocation limit stays as it is for the application's
        // other images; this limit is the icon's own.
        const QSize announced = reader.size();
        if (!announced.isValid() || qint64(announced.width()) * announced.height() > pixelLimit) {
            return std::nullopt;
        }
        const QImage image = reader.read();
        if (image.isNull() || image.width() <= 0) return std::nullopt;
        return png(image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                       .convertToFormat(QImage::Format_ARGB32));
    }

private:
    static std::optional<platform::Bytes> png(const QImage& square) {
        if (square.isNull()) return std::nullopt;
        QByteArray written;
        QBuffer target(&written);
        target.open(QIODevice::WriteOnly);
        if (!square.save(&target, "PNG")) return std::nullopt;
        return platform::Bytes(written.begin(), written.end());
    }
};

}  // namespace

const SiteIconImages& SiteIconImages::standard() {
    static const SiteIconImages* const images = new QtSiteIconImages();
    return *images;
}

}  // namespace fenwarden
