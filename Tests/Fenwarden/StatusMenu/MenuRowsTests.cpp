/*
 * Measures the custom rows of the status menu on their own and then inside real QMenus. The
 * expected geometry is computed from the shared metrics and the fonts in use, so the tests hold
 * whatever font is installed. A row first says what width it would like, is then given one, and
 * settles its height from the text wrapped at that width. fitRows carries this out for a whole
 * menu. The last test drives a shown menu with synthetic mouse and timer events.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QFontMetricsF>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QStyle>
#include <QTimerEvent>
#include <QWidgetAction>

#include "Fenwarden/StatusMenu/StatusMenuState.h"
#include "Fenwarden/StatusMenu/Views/NoteMenuRow.h"
#include "Fenwarden/StatusMenu/Views/SiteMenuRow.h"
#include "Fenwarden/StatusMenu/Views/TitleMenuRow.h"

namespace fenwarden {
namespace {

using Metrics = MenuRowMetrics;

// The height of the label's text when wrapped at this width. The 1000 only leaves room for the
// layout, and the result is rounded up to whole pixels so the last line is not cut.
double linesHeight(const QLabel& label, double width) {
    return std::ceil(
        QFontMetricsF(label.font()).boundingRect(QRectF(0, 0, width, 1000), Qt::TextWordWrap, label.text()).height());
}

// A row that asks for a fixed width.
class WideRow final : public MenuRowView {
public:
    explicit WideRow(double asked) : asked(asked) { resize(100, 20); }
    double preferredWidth() const override { return asked; }
    void setRowWidth(double width) override { resize(int(width), 20); }

private:
    double asked;
};

// Wires a row up the way a menu holds it. The action takes ownership of the widget and the menu
// owns the action, so tests create rows with new and do not delete them.
QWidgetAction* addRow(QMenu& menu, MenuRowView* row) {
    auto* item = new QWidgetAction(&menu);
    item->setDefaultWidget(row);
    row->setItem(item);
    menu.addAction(item);
    return item;
}

TEST(MenuRowsTest, NoteRowsPlaceTheirTextBesideTheirSign) {
    const std::string longText(60, 'w');
    struct Case {
        const char* name;
        std::unique_ptr<NoteMenuRow> row;
        double sign;
        double textX;
    };
    // The form of the note and its warning flag pick the sign: none, 16 pixels for a warning, or
    // 28 for a problem. With the large sign the text starts 8 pixels after it.
    Case cases[] = {
        {"plain note", std::make_unique<NoteMenuRow>("No blocks", std::nullopt, false), 0, Metrics::rowTextLeading},
        {"warned note", std::make_unique<NoteMenuRow>("Expected: Germany", std::nullopt, true), 16,
         Metrics::rowSignedTextLeading},
        {"small warning", std::make_unique<NoteMenuRow>("Offline", "No network", std::nullopt, true), 16,
         Metrics::rowSignedTextLeading},
        {"problem", std::make_unique<NoteMenuRow>("Proxy in use", "Connections pass a proxy", std::nullopt, false),
         28, Metrics::rowSignLeading + 28 + 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        NoteMenuRow& row = *c.row;
        row.setRowWidth(300);
        EXPECT_EQ(row.signSize(), c.sign);
        EXPECT_EQ(row.titleLabel().x(), c.textX);
        // What remains for the text once the sign's side and the right margin are taken off. Title
        // and detail both wrap at this width, so a larger sign can make the row taller.
        const double textWidth = 300 - c.textX - Metrics::rowTrailing;
        double text = linesHeight(row.titleLabel(), textWidth);
        if (row.detailLabel()) text += linesHeight(*row.detailLabel(), textWidth);
        // A 28-pixel sign taller than the text sets the height.
        const double bottom = c.sign == 28 ? std::max(Metrics::noteRowPadding + text, 4.0 + 28) : Metrics::noteRowPadding + text;
        EXPECT_EQ(row.height(), int(bottom + Metrics::noteRowPadding));
        EXPECT_EQ(row.width(), 300);
        if (c.sign == 16) {
            EXPECT_EQ(row.signView()->x(), Metrics::rowSignLeading);
            EXPECT_EQ(row.signView()->size(), QSize(16, 16));
        }
        if (c.sign == 0) {
            EXPECT_EQ(row.signView(), nullptr);
        }
    }
}

TEST(MenuRowsTest, RowsNeverAskForMoreThan420) {
    const std::string sentence = "The filter can't reach the network because another program holds the route. ";
    std::string longText;
    // Far longer than one line of 420, so every row below has to meet the limit.
    for (int i = 0; i < 8; ++i) longText += sentence;

    NoteMenuRow shortNote("No blocks", std::nullopt, false);
    EXPECT_EQ(shortNote.preferredWidth(),
              Metrics::rowTextLeading + textWidth("No blocks", shortNote.titleLabel().font()) + Metrics::rowTrailing);

    NoteMenuRow longNote(longText, std::nullopt, true);
    EXPECT_LE(longNote.preferredWidth(), 420);
    // Wrapped lines rarely fill the width exactly, hence a range. The lower bound makes sure that
    // a long note uses the space instead of wrapping early.
    EXPECT_GE(longNote.preferredWidth(), 400);
    // At the widest it wraps onto several lines.
    const int oneLine = shortNote.height();
    longNote.setRowWidth(420);
    // Taking both paddings off the one-line note leaves the height of a single line, so this asks
    // for more than three lines' worth.
    EXPECT_GT(longNote.height(), 3 * (oneLine - 2 * Metrics::noteRowPadding));

    NoteMenuRow problem("Proxy", longText, std::nullopt, false);
    EXPECT_LE(problem.preferredWidth(), 420);
    TitleMenuRow title("Filter on", longText, std::nullopt);
    EXPECT_LE(title.preferredWidth(), 420);
    SiteMenuRow site(std::nullopt, longText, false, SiteRowRight::state(longText, true));
    // A site row stays on one line and so lands exactly on the limit, unlike the rows above whose
    // wrapped text may end a little short of it.
    EXPECT_EQ(site.preferredWidth(), 420);
}

TEST(MenuRowsTest, TitleRowsWithAndWithoutDetail) {
    const double lead = Metrics::rowTextLeading;
    const double trail = Metrics::rowTrailing;
    const double signedX = Metrics::rowSignLeading + 28 + 8;
    TitleMenuRow plain("Filter on", std::nullopt, std::nullopt);
    plain.setRowWidth(300);
    // The height of one title line; the positions and row heights below are built on it, with 4
    // pixels above and 4 below.
    const double titleHeight = std::ceil(QFontMetricsF(plain.titleLabel().font()).height());
    EXPECT_FALSE(plain.hasSign());
    EXPECT_EQ(plain.titleLabel().geometry(), QRect(lead, 4, 300 - lead - trail, int(titleHeight)));
    EXPECT_EQ(plain.height(), int(titleHeight + 4 + 4));
    // The text width is rounded up before the margins are added, the same way the row does it, or
    // the exact comparison could miss by a pixel.
    EXPECT_EQ(plain.preferredWidth(),
              std::ceil(trail + lead + std::ceil(QFontMetricsF(plain.titleLabel().font()).horizontalAdvance("Filter on"))));

    TitleMenuRow detailed("Filter on", "Blocked today: 3", std::nullopt);
    detailed.setRowWidth(300);
    const double detailHeight = linesHeight(detailed.detailLabel(), 300 - lead - trail);
    // The detail follows the title with no gap, so the title's bottom is the detail's top.
    EXPECT_EQ(detailed.detailLabel().geometry().top(), 4 + int(titleHeight));
    EXPECT_EQ(detailed.height(), int(titleHeight + detailHeight + 4 + 4));

    // A sign: the text moves beside it, centred against it when short.
    for (const auto look : {StatusMenu::Look::on, StatusMenu::Look::attention, StatusMenu::Look::paused,
                            StatusMenu::Look::off, StatusMenu::Look::failure, StatusMenu::Look::starting}) {
        TitleMenuRow signed_("Filter on", std::nullopt, look);
        signed_.setRowWidth(300);
        ASSERT_TRUE(signed_.hasSign());
        // Centres the title against the 28-pixel sign, but not above the top margin. A title 18
        // high gets floor(5) + 4 = 9; one 30 high would get 3 and is held at 4. For the first, the
        // row's height is max(18 + 9, 32) + 4 = 36.
        const double top = std::max(std::floor((28 - titleHeight) * 0.5) + 4, 4.0);
        EXPECT_EQ(signed_.titleLabel().geometry(), QRect(signedX, int(top), 300 - signedX - trail, int(titleHeight)));
        EXPECT_EQ(signed_.height(), int(std::max(titleHeight + top, 32.0) + 4));
        // A sign changes the preferred width just by moving the start of the text to the right.
        EXPECT_EQ(signed_.preferredWidth(), plain.preferredWidth() + signedX - lead);
    }
}

TEST(MenuRowsTest, TitleRowUpdatesOnlyAShownDetail) {
    TitleMenuRow plain("Filter on", std::nullopt, std::nullopt);
    plain.setRowWidth(300);
    const int plainHeight = plain.height();
    // A row without detail never gains one in place.
    plain.update("Blocked today: 4");
    EXPECT_TRUE(plain.detailLabel().text().isEmpty());
    EXPECT_EQ(plain.height(), plainHeight);

    TitleMenuRow detailed("Filter on", "Blocked today: 3", std::nullopt);
    detailed.setRowWidth(300);
    const int oneLine = detailed.height();
    // An update without text leaves the old detail standing, so a row that was laid out with two
    // lines does not lose one while the menu is open.
    detailed.update(std::nullopt);
    EXPECT_EQ(detailed.detailLabel().text(), "Blocked today: 3");
    detailed.update("Blocked today: 4");
    EXPECT_EQ(detailed.detailLabel().text(), "Blocked today: 4");
    // A longer detail wraps, and the row grows with it at its own width.
    detailed.update(std::string(30, 'x') + " " + std::string(30, 'y') + " " + std::string(30, 'z'));
    EXPECT_EQ(detailed.width(), 300);
    EXPECT_GT(detailed.height(), oneLine);
}

TEST(MenuRowsTest, SiteRowWidths) {
    const QFont font = menuFont();
    // The sign's width depends on the font, so it is asked for rather than written down; 6 is the
    // gap beside it.
    const double warning = std::ceil(SiteMenuRow::warningSignWidth()) + 6;
    struct Case {
        const char* name;
        SiteRowRight right;
        double extra;
    };
    // The extra is what the right side needs beyond its text. A flag adds 22 and only comes with a
    // country code, so the row for countries in turn has none. Flag and warning add up.
    const Case cases[] = {
        {"state", SiteRowRight::state("Checking…", false), 0},
        {"warned state", SiteRowRight::state("Couldn't check", true), warning},
        {"country with flag", SiteRowRight::country("Germany", "DE", false), 22},
        {"country in turn", SiteRowRight::country("Germany, France", "", false), 0},
        {"warned country", SiteRowRight::country("Germany", "DE", true), 22 + warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SiteMenuRow row(std::nullopt, "news.example", true, c.right);
        EXPECT_EQ(row.rightWidth(), textWidth(c.right.text, font) + c.extra);
        // The width of the right side enters as a whole, so a flag or a warning widens the row by
        // exactly what it adds there.
        EXPECT_EQ(row.preferredWidth(), std::ceil(Metrics::siteRowTrailing + Metrics::rowSignedTextLeading + 8 + 9 - 2 + textWidth("news.example", font) + 16 + row.rightWidth()));
        EXPECT_EQ(row.height(), Metrics::siteRowHeight);
    }
    // The name counts up to 160.
    SiteMenuRow longName(std::nullopt, std::string(80, 'n'), false, SiteRowRight::state("", false));
    EXPECT_EQ(longName.preferredWidth(), Metrics::siteRowTrailing + Metrics::rowSignedTextLeading + 8 + 9 - 2 + 160 + 16);
}

TEST(MenuRowsTest, FitRowsGivesEveryRowOneWidth) {
    QMenu menu;
    auto* wide = new WideRow(500);
    auto* narrow = new WideRow(100);
    addRow(menu, wide);
    addRow(menu, narrow);
    menu.addAction("Settings…");
    // The widest wish decides for all rows, but only up to 420: asked for 500 and 100, both rows
    // get 420. The 272 is the minimum, which matters when every wish is smaller.
    StatusMenu::fitRows(menu, 272);
    EXPECT_EQ(wide->width(), 420);
    EXPECT_EQ(narrow->width(), 420);

    // A standard item wider than that: the rows span the menu.
    QMenu wider;
    auto* row = new WideRow(100);
    addRow(wider, row);
    wider.addAction(QString(120, QChar('m')));
    StatusMenu::fitRows(wider, 272);
    // As the menu measures its items before it shows.
    const int menuWidth = wider.sizeHint().width();
    EXPECT_GT(row->width(), 420);
    EXPECT_LE(row->width(), menuWidth);
    EXPECT_GE(row->width(), menuWidth - 4);

    // No row asks for more than the minimum.
    QMenu small;
    auto* least = new WideRow(100);
    addRow(small, least);
    StatusMenu::fitRows(small, 272);
    EXPECT_EQ(least->width(), 272);
}

// Qt opens the submenu under the pointer when a timer of the style's delay
// fires; firing it at once shows that opening without waiting.
void fireTimer(QObject& object, int interval) {
    for (const auto& timer : QAbstractEventDispatcher::instance()->registeredTimers(&object)) {
        if (timer.interval != interval) continue;
        QTimerEvent event(timer.timerId);
        QApplication::sendEvent(&object, &event);
        return;
    }
    ADD_FAILURE() << "no timer of " << interval << " ms";
}

TEST(MenuRowsTest, Hover) {
    QMenu menu;
    menu.addAction("Settings…");
    auto* row = new SiteMenuRow(std::nullopt, "news.example", true, SiteRowRight::state("Checking…", false));
    auto* submenu = new QMenu(&menu);
    submenu->addAction("Open Site");
    QWidgetAction* item = addRow(menu, row);
    item->setMenu(submenu);
    StatusMenu::fitRows(menu, 272);
    std::vector<bool> hovered;
    // Notes for each hover of this item whether its submenu was already attached at that moment.
    // The single true expected later also shows that one mouse move gives one signal.
    QObject::connect(&menu, &QMenu::hovered, [&](QAction* action) {
        if (action == item) hovered.push_back(action->menu() != nullptr);
    });
    // popup() returns at once, unlike exec(), so the test can go on sending events while the menu
    // is open.
    menu.popup(QPoint(10, 10));
    ASSERT_TRUE(menu.isVisible());

    const QImage before = row->grab().toImage();
    const QPoint centre = row->geometry().center();
    // Sent to the menu and not to the row, in the menu's own coordinates: QMenu finds the item
    // under the pointer from its geometry, and the row learns of the highlight from there.
    QMouseEvent move(QEvent::MouseMove, QPointF(centre), menu.mapToGlobal(QPointF(centre)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&menu, &move);
    EXPECT_EQ(menu.activeAction(), item);
    EXPECT_EQ(hovered, std::vector<bool>{true});
    EXPECT_TRUE(row->highlighted());
    const int delay = menu.style()->styleHint(QStyle::SH_Menu_SubMenuPopupDelay, nullptr, &menu);
    // With no delay the submenu could open right away, and the check for the time before it would
    // mean nothing.
    ASSERT_GT(delay, 0);
    EXPECT_FALSE(submenu->isVisible()) << "before the style's delay";
    fireTimer(menu, delay);
    EXPECT_TRUE(submenu->isVisible());

    // The selection shows left of the icon, in the highlight colour.
    const QImage after = row->grab().toImage();
    const QPoint inSelection(6, row->height() / 2);
    const QColor highlight = menu.palette().color(QPalette::Active, QPalette::Highlight);
    // Compared before and after, so a row whose ordinary background happened to equal the
    // highlight could not pass.
    EXPECT_NE(before.pixelColor(inSelection), highlight);
    EXPECT_EQ(after.pixelColor(inSelection), highlight);
    menu.hide();
}

}  // namespace
}  // namespace fenwarden
