/*
 * Draws symbols with Symbols::image and judges them by the colours that end up in the pixmap. The
 * helper gathers the nearly opaque colours into a set, and comparing sets catches blank drawings
 * and stray colours alike. One test goes by a list of names, one by symbols with two layers, and
 * one by every drawing found in the resources, which it also lays out in a table for screenshots.
 */
#include "Fenwarden/PlatformUI/Symbols.h"

#include <set>

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include "Fenwarden/Core/SettingsPage.h"
#include "Fenwarden/Support/Screenshots.h"

namespace fenwarden {
namespace {

// The colours drawn opaquely enough to count, without their alpha.
std::set<QRgb> inks(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    std::set<QRgb> found;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // Faint pixels at smoothed edges are left out. rgb() sets the alpha to 255, so red at
            // alpha 210 and red at 255 count as one colour.
            if (pixel.alpha() > 200) found.insert(pixel.rgb());
        }
    }
    return found;
}

TEST(SymbolsTest, EverySymbolThePagesNameIsDrawnInItsColour) {
    std::vector<std::string> names{"circle", "largecircle.fill.circle", "app.dashed", "exclamationmark.triangle",
                                   "arrow.up.right", "info.circle", "checkmark.circle.fill",
                                   // The status menu's signs and the connection pages' routes and buttons.
                                   "shield", "shield.fill", "pause.fill", "chevron.right", "globe", "lock.fill",
                                   "lock.open", "checkmark", "server.rack", "house.fill", "arrow.triangle.branch",
                                   "chart.bar.xaxis", "pause.circle.fill", "line.3.horizontal.decrease.circle.fill",
                                   "arrow.up.arrow.down"};
    // The pages' own symbols are added from the list of pages, so a page added to that list is
    // covered without a change here.
    for (const SettingsPage page : allSettingsPages) names.emplace_back(symbol(page));
    for (const auto& name : names) {
        const QPixmap pixmap = Symbols::image(name, 20, {Qt::red});
        ASSERT_FALSE(pixmap.isNull()) << name;
        EXPECT_EQ(pixmap.width(), 20) << name;
        // The set must match exactly: a blank pixmap gives an empty set, and a part that ignores
        // the requested colour adds a second entry.
        EXPECT_EQ(inks(pixmap), std::set<QRgb>{QColor(Qt::red).rgb()}) << name;
    }
}

TEST(SymbolsTest, TwoLayersTakeTheirOwnColoursAndUnknownNamesDrawNothing) {
    const auto both = inks(Symbols::image("lock.shield", 24, {Qt::red, QColor(Qt::blue)}));
    EXPECT_TRUE(both.count(QColor(Qt::red).rgb()));
    EXPECT_TRUE(both.count(QColor(Qt::blue).rgb()));
    EXPECT_EQ(inks(Symbols::image("lock.shield", 24, {Qt::red})), std::set<QRgb>{QColor(Qt::red).rgb()})
        << "the second layer takes the first colour when it has none";
    // The signs of the filled shields lie over their bodies.
    for (const char* name :
         {"checkmark.shield.fill", "exclamationmark.shield.fill", "xmark.shield.fill", "shield.slash.fill"}) {
        // Finding both colours shows that neither layer covers the other completely.
        const auto drawn = inks(Symbols::image(name, 21, {Qt::white, QColor(Qt::red)}));
        EXPECT_TRUE(drawn.count(QColor(Qt::white).rgb())) << name;
        EXPECT_TRUE(drawn.count(QColor(Qt::red).rgb())) << name;
    }
    EXPECT_TRUE(Symbols::image("no.such.symbol", 24, {Qt::red}).isNull());
    // A known name still gives a null pixmap when the size is 0.
    EXPECT_TRUE(Symbols::image("circle", 0, {Qt::red}).isNull());
}

// Every drawing of the kit with its name: alone in the text colour, and with
// white over the accent colour on a grey tile, as the menu's signs are drawn.
class SymbolTable final : public QWidget {
public:
    explicit SymbolTable(QStringList names) : names(std::move(names)) {
        setAutoFillBackground(true);
        // `this->` is needed because the parameter of the same name has been moved from. The row
        // count is rounded up: 31 names give (31 + 2) / 3 = 11 rows, so a height of 11 × 30 + 8 =
        // 338 pixels.
        setFixedSize(columns * cellWidth + 8, int((this->names.size() + columns - 1) / columns) * cellHeight + 8);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor text = palette().color(QPalette::WindowText);
        painter.setPen(text);
        for (qsizetype i = 0; i < names.size(); ++i) {
            const std::string name = names[i].toStdString();
            // Fills the table row by row inside a margin of 4 pixels. Index 7 falls in column 1 of
            // row 2, at x = 304 and y = 64.
            const int x = 4 + int(i % columns) * cellWidth;
            const int y = 4 + int(i / columns) * cellHeight;
            painter.drawPixmap(x, y + 4, Symbols::image(name, 21, {text}));
            // The tile leaves 3 pixels around the symbol on every side: 3 + 21 + 3 = 27.
            painter.fillRect(x + 27, y + 1, 27, 27, QColor(128, 128, 128));
            painter.drawPixmap(x + 30, y + 4, Symbols::image(name, 21, {Qt::white, palette().color(QPalette::Highlight)}));
            painter.drawText(QRect(x + 60, y, cellWidth - 60, cellHeight), Qt::AlignVCenter, names[i]);
        }
    }

private:
    static constexpr int columns = 3;
    static constexpr int cellWidth = 300;
    static constexpr int cellHeight = 30;
    QStringList names;
};

TEST(SymbolsTest, EveryDrawingOfTheKitIsDrawnInItsColour) {
    Symbols::image("circle", 1, {Qt::red});  // loads the drawings
    // Names are read from the resources themselves, so a drawing added there is tested without
    // being listed here.
    QStringList names = QDir(QStringLiteral(":/symbols")).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
    // Takes off ".svg", turning "circle.svg" into the name "circle" that Symbols::image expects.
    for (QString& name : names) name.chop(4);
    // With an empty list the loop below would pass without checking anything.
    ASSERT_GT(names.size(), 30);
    for (const QString& name : names) {
        // One colour is given, and a second layer falls back to it, so layered drawings must also
        // show a single colour.
        EXPECT_EQ(inks(Symbols::image(name.toStdString(), 20, {Qt::red})), std::set<QRgb>{QColor(Qt::red).rgb()})
            << name.toStdString();
    }
    SymbolTable table(names);
    testsupport::saveScreenshots(table, "symbols", "table");
}

}  // namespace
}  // namespace fenwarden
