/*
 * Checks that the icon cache decodes a host's picture from the model on request and holds on only
 * to those of sites the model currently lists. Undecodable or absent bytes give no icon.
 */
#include "Fenwarden/StatusMenu/Views/SiteIconPixmaps.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>

#include "Fenwarden/Core/UIModel.h"

namespace fenwarden {
namespace {

// Encodes a real picture, so that a failed lookup cannot be blamed on the bytes.
platform::Bytes pngBytes() {
    QImage square(8, 8, QImage::Format_ARGB32);
    square.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    square.save(&buffer, "PNG");
    return platform::Bytes(png.begin(), png.end());
}

Site site(std::string host) {
    Site made;
    made.host = std::move(host);
    return made;
}

TEST(SiteIconPixmapsTest, OnlyTheWatchedSitesIconsAreKept) {
    UIModel model;
    const auto png = pngBytes();
    model.sites = std::vector<Site>{site("a.example"), site("b.example"), site("c.example")};
    model.siteIcons = {{"a.example", png}, {"b.example", png}, {"c.example", png},
                       {"broken.example", platform::Bytes{'n', 'o'}}};
    SiteIconPixmaps icons;
    for (const auto& watched : model.sites.get()) EXPECT_TRUE(icons.icon(model, watched.host)) << watched.host;
    // The model has four icon entries, but only three belong to watched sites.
    EXPECT_EQ(icons.size(), 3u);
    EXPECT_FALSE(icons.icon(model, "broken.example")) << "bytes that do not decode";
    EXPECT_FALSE(icons.icon(model, "none.example")) << "no icon";

    // Sites come and go for the life of the application; their icons stay in the model.
    for (int round = 0; round < 20; ++round) {
        const std::string host = "site" + std::to_string(round) + ".example";
        auto shown = model.siteIcons.get();
        shown[host] = png;
        model.siteIcons = shown;
        // Each round keeps a.example and swaps the other site, while the model's icons grow to 24.
        // A cache that dropped nothing would end with 23 entries instead of 2.
        model.sites = std::vector<Site>{site("a.example"), site(host)};
        EXPECT_TRUE(icons.icon(model, "a.example"));
        EXPECT_TRUE(icons.icon(model, host));
    }
    EXPECT_EQ(icons.size(), 2u) << "only the watched sites";
}

}  // namespace
}  // namespace fenwarden
