/*
 * Checks how the log tables turn values into cells: tooltip, flag, time and day, the picker of
 * programs and the alignment of columns. The texts are tested through plain functions. The flag is
 * tested by painting one cell into an image and counting pixels, since whether its slot is filled,
 * clear or absent shows only in the drawing. Calendars, `now` and the language are passed in, so
 * the results don't depend on the machine's own zone or clock.
 */
#include "Fenwarden/SettingsWindow/TableCells.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "Fenwarden/SettingsWindow/Views/LogTable.h"

namespace fenwarden {
namespace {

using TableCells::PickerItem;

TEST(TableCellsTest, TheTooltipNamesOnlyAKnownCountry) {
    const struct {
        const char* country;
        const char* tooltip;
    } rows[] = {
        {"DE", "192.0.2.1 · Germany · Browser"},
        {"unknown", "192.0.2.1 · Browser"},
        {"", "192.0.2.1 · Browser"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TableCells::addressTooltip("192.0.2.1", row.country, "Browser"), row.tooltip) << row.country;
        // Compared as a string_view because two `const char*` would compare addresses, not
        // letters.
        EXPECT_EQ(TableCells::countryKnown(row.country), std::string_view(row.country) == "DE");
    }
}

// Paints one address cell on white and counts the pixels inside its flag slot
// that are not white.
int drawnInFlagSlot(const std::string& country, bool flags) {
    LogTableModel model({"Address"}, RightAlignedHeaders({}));
    // The closure holds `country` and `flags` by reference, which is enough as the model is used
    // only within this function. Roles not named here get an empty QVariant.
    model.reset(1, [&](int, int, int role) -> QVariant {
        if (role == Qt::DisplayRole) return QStringLiteral("192.0.2.1");
        if (role == LogTableModel::programRole) return QStringLiteral("Browser");
        if (role == LogTableModel::countryRole) return QString::fromStdString(country);
        if (role == LogTableModel::flagsRole) return flags;
        return {};
    });
    QImage image(240, 44, QImage::Format_ARGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionViewItem option;
    option.rect = image.rect();
    AddressCellDelegate().paint(&painter, option, model.index(0, 0));
    // Painting has to end before the pixels are read.
    painter.end();
    const QRect slot = AddressCellDelegate::flagSlot(image.rect());
    EXPECT_EQ(slot.size(), QSize(18, 13));
    int drawn = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence `<=`. At 18 by 13
    // the count can reach 234 at most.
    for (int y = slot.top(); y <= slot.bottom(); ++y)
        for (int x = slot.left(); x <= slot.right(); ++x) drawn += image.pixel(x, y) != qRgb(255, 255, 255);
    return drawn;
}

TEST(TableCellsTest, TheFlagSlotHoldsAKnownFlagStaysClearOrIsLeftOut) {
    // The limit of 20 is under a tenth of the slot, so it asks for a real flag without depending
    // on its exact drawing.
    EXPECT_GT(drawnInFlagSlot("DE", true), 20) << "a flag";
    EXPECT_EQ(drawnInFlagSlot("unknown", true), 0) << "a clear slot, the address beside it";
    EXPECT_EQ(drawnInFlagSlot("", true), 0);
    EXPECT_GT(drawnInFlagSlot("DE", false), 0) << "no slot: the address begins where it would be";
}

TEST(TableCellsTest, ASecondLineOnlyForAnotherDayAcrossMidnight) {
    // In Berlin, 23:50 and 00:30 an hour later lie on two days; in UTC on one.
    const Calendar berlin("Europe/Berlin");
    // Date{0} is 01:00 in Berlin on 1 January 2001, so the start of its day lies an hour earlier,
    // at 23:00 UTC on 31 December.
    const platform::Date firstDay = berlin.startOfDay(platform::Date{0}, 0).value();  // 2001-01-01
    // Steps by whole days of 86400 s and then sets the time of day. This holds for the January
    // days used here, where no clock change makes a day longer or shorter.
    const auto at = [&](int day, int hour, int minute) {
        return berlin.dateAt(firstDay.adding(day * 86400.0), hour, minute).value();
    };
    const platform::Date now = at(1, 0, 30);
    const auto lateYesterday = TableCells::timeLines(at(0, 23, 50), berlin, now, "en");
    // Searches for the digits only, so the test doesn't depend on how the language writes the half
    // of the day after them.
    EXPECT_NE(lateYesterday.time.find("11:50"), std::string::npos) << lateYesterday.time;
    EXPECT_EQ(lateYesterday.day, "Jan 1");
    const auto earlyToday = TableCells::timeLines(at(1, 0, 10), berlin, now, "en");
    EXPECT_NE(earlyToday.time.find("12:10"), std::string::npos) << earlyToday.time;
    EXPECT_EQ(earlyToday.day, std::nullopt);
    // In UTC the record is at 22:50 and `now` at 23:30, both on 1 January, so no second line is
    // due.
    EXPECT_EQ(TableCells::timeLines(at(0, 23, 50), Calendar("UTC"), now, "en").day, std::nullopt)
        << "the same instants on one day in another zone";
    // The same record that had no day above gets one once `now` has moved on to 3 January.
    EXPECT_TRUE(TableCells::timeLines(at(1, 0, 10), berlin, at(2, 0, 0), "en").day) << "decided against `now`";
}

TEST(TableCellsTest, ThePickerListsProgramsInByteOrder) {
    // Bytes decide, not the alphabet: "Z" is 0x5A, "a" is 0x61 and the accented capital begins
    // with 0xC3, so it comes last. The empty item is the separator.
    EXPECT_EQ(TableCells::programPickerItems({"alpha", "Zeta", "\xC3\x89mile"}),
              (std::vector<PickerItem>{{"All Programs", ""}, {}, {"Zeta", "Zeta"}, {"alpha", "alpha"},
                                       {"\xC3\x89mile", "\xC3\x89mile"}}));

    std::vector<std::string> chosen;
    ProgramPicker picker([&](const std::string& name) { chosen.push_back(name); });
    picker.offer({}, "");
    ASSERT_EQ(picker.count(), 2) << "all programs and the separator";
    EXPECT_EQ(picker.itemText(0), "All Programs");
    picker.offer({"Zeta", "alpha"}, "alpha");
    EXPECT_EQ(picker.currentText(), "alpha");
    EXPECT_TRUE(chosen.empty()) << "showing a choice is no choice";
    // Index 0 is all programs and 1 the separator, so 2 is "Zeta". Unlike `offer`, a change of the
    // index does reach the callback.
    picker.setCurrentIndex(2);
    EXPECT_EQ(chosen, std::vector<std::string>{"Zeta"});
    EXPECT_EQ(picker.width(), 180);
}

TEST(TableCellsTest, OnlyListedTitlesSitAtTheRight) {
    LogTableModel model({"Time", "Count", "count", "Reason"}, RightAlignedHeaders({"Count", "Count"}));
    // Each value tells its own cell, row times ten plus column, so the 12 read at the end can only
    // come from row 1, column 2.
    model.reset(2, [](int row, int column, int role) -> QVariant {
        return role == Qt::DisplayRole ? QVariant(row * 10 + column) : QVariant();
    });
    std::vector<int> right;
    for (int column = 0; column < model.columnCount(); ++column) {
        const auto alignment = model.headerData(column, Qt::Horizontal, Qt::TextAlignmentRole).toInt();
        // Tests the single bit, because an alignment may join a horizontal and a vertical flag in
        // one number.
        if (alignment & Qt::AlignRight) right.push_back(column);
    }
    EXPECT_EQ(right, std::vector<int>{1}) << "\"Count\" twice aligns its column once; \"count\" is not listed";
    EXPECT_EQ(model.data(model.index(1, 2)).toInt(), 12);
}

}  // namespace
}  // namespace fenwarden
