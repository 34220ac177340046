/*
 * Tests the controls of the settings pages on two levels: the plain functions that hold the rules,
 * and the Qt widgets that apply them. Key presses and clicks go straight to a widget, and
 * callbacks write to local variables that the test then reads. Layout and deletion that Qt puts
 * off take effect when posted events are sent, so the tests that depend on them send these events
 * themselves.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "Fenwarden/Controls/ControlRules.h"
#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/Fitted.h"
#include "Fenwarden/Controls/Views/LimitsButton.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Controls/Views/UpTo.h"

namespace fenwarden {
namespace {

// Sends one key press; answers whether the widget took it.
bool press(QWidget& widget, int key) {
    // A key event starts out accepted, and QWidget's default handler ignores it. It is therefore
    // still accepted afterwards only if a handler took the key.
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
    return event.isAccepted();
}

TEST(SettingsControlsTest, BoxHeaders) {
    struct Row {
        const char* label;
        Box::Texts texts;
        bool header;
        // Empty when the box shows no note at all, which is not the same as an empty text.
        std::optional<QString> note;
    };
    const std::vector<Row> rows{
        {"nothing", {}, false, std::nullopt},
        {"only limits", {.limits = "Slow"}, false, std::nullopt},
        {"title", {.title = "Mode"}, true, std::nullopt},
        {"note alone", {.note = "Plain"}, true, "Plain"},
        {"both notes", {.note = "Plain", .symbolNote = "<b>Styled</b>"}, true, "<b>Styled</b>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Box box(row.texts);
        EXPECT_EQ(box.header() != nullptr, row.header);
        // With both notes given, the styled one wins and the plain one is not shown.
        EXPECT_EQ(box.note() ? std::optional(box.note()->text()) : std::nullopt, row.note);
        // Limits need a title beside them: in the row with limits alone there is neither a header
        // nor a limits button.
        EXPECT_EQ(box.limits() != nullptr, row.texts.title && row.texts.limits);
    }
    EXPECT_EQ(boxHeader(false, true, true).note, BoxHeader::NoteKind::styled);
}

TEST(SettingsControlsTest, AddFieldButtonWantsTextButReturnAlwaysAdds) {
    int adds = 0;
    AddField field({"Address", "example.com", "Add"}, [&] { ++adds; });
    // The blanks include an ideographic space and a no-break space, so a check for ASCII spaces
    // alone would wrongly enable the button.
    for (const char* blank : {"", "   ", "\n\t", "\u3000\u00a0", " \r\n "}) {
        field.setText(blank);
        EXPECT_FALSE(field.button().isEnabled()) << "\"" << blank << "\"";
    }
    // The field still holds the last blank text and its button is disabled, so Return must reach
    // the callback without going through the button.
    press(field.field(), Qt::Key_Return);
    EXPECT_EQ(adds, 1) << "Return adds whatever the text";
    field.setText(" a.example ");
    EXPECT_TRUE(field.button().isEnabled());
    field.button().click();
    EXPECT_EQ(adds, 2);
}

TEST(SettingsControlsTest, SearchFieldEscapeAndOutsideText) {
    std::string bound = "x";
    int emptyEscapes = 0;
    SearchField field("Search", [&](const std::string& text) { bound = text; }, [&] { ++emptyEscapes; });
    field.showText("abc");
    EXPECT_EQ(field.text(), "abc") << "a text set from outside shows";
    // Escape works in two steps: with text it clears the field and is used up, and on the empty
    // field it runs the callback.
    EXPECT_TRUE(press(field, Qt::Key_Escape));
    EXPECT_EQ(field.text(), "");
    EXPECT_EQ(bound, "") << "clearing empties the bound text";
    EXPECT_EQ(emptyEscapes, 0);
    EXPECT_TRUE(press(field, Qt::Key_Escape));
    EXPECT_EQ(emptyEscapes, 1);

    // Without a callback for the empty field, Escape is not accepted there, so a parent can still
    // act on it.
    SearchField plain("Search", [&](const std::string& text) { bound = text; });
    EXPECT_FALSE(press(plain, Qt::Key_Escape)) << "goes on to the window";

    // The arguments say whether the field is empty and whether there is a callback for that case.
    EXPECT_EQ(searchEscape(true, false), SearchEscape::passOn);
    EXPECT_EQ(searchEscape(false, true), SearchEscape::clear);
}

TEST(SettingsControlsTest, FittedHeights) {
    // The results fit the given height less 140, held between 320 and 700: 600 gives 460, 400
    // would give 260 and is raised to 320, and 1000 would give 860 and is cut to 700. Without a
    // height the upper bound applies.
    EXPECT_EQ(fittedLimit(1000.0), 700);
    EXPECT_EQ(fittedLimit(400.0), 320);
    EXPECT_EQ(fittedLimit(600.0), 460);
    EXPECT_EQ(fittedLimit(std::nullopt), 700);
    // The flag says whether the content must scroll. Empty content still gets a height of 1.
    EXPECT_EQ(fittedSize(200, 700), (FittedSize{200, false}));
    EXPECT_EQ(fittedSize(0, 700), (FittedSize{1, false}));
    EXPECT_EQ(fittedSize(900, 700), (FittedSize{700, true}));

    auto* content = new QWidget;
    content->setFixedHeight(200);
    Fitted fitted(300, content);
    EXPECT_EQ(fitted.height(), 200);
    EXPECT_EQ(fitted.width(), 300);
    // The content's 200 fits its limit, so no scroll bar may take up width.
    EXPECT_EQ(fitted.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(SettingsControlsTest, UpToCapsTheWidthItProposes) {
    EXPECT_EQ(upToProposal(300, 500.0), 300);
    EXPECT_EQ(upToProposal(300, 200.0), 200);
    EXPECT_EQ(upToProposal(300, std::nullopt), 300);

    QWidget holder;
    auto* layout = new UpTo(300, &holder);
    auto* child = new QLabel(QStringLiteral("child"));
    layout->addWidget(child);
    holder.resize(500, 100);
    // The holder is never shown, so the layout is run by hand and does not wait for Qt to do it.
    layout->setGeometry(QRect(0, 0, 500, 100));
    EXPECT_EQ(child->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(child->width(), 300);
    layout->setGeometry(QRect(0, 0, 200, 100));
    EXPECT_EQ(child->width(), 200);
}

// Collects what pages report, as the settings detail does.
class ColumnSink final : public QWidget, public PageColumnSink {
public:
    // Goes through reportedColumn, so an empty report keeps the last known column and does not
    // erase it.
    void reportColumn(const std::optional<PageColumnPlace>& reported) override {
        column = reportedColumn(column, reported);
    }
    // Stays empty until a first page has reported its place.
    std::optional<PageColumnPlace> column;
};

TEST(SettingsControlsTest, ColumnReports) {
    const PageColumnPlace earlier{140, 600};
    EXPECT_EQ(reportedColumn(earlier, std::nullopt), earlier) << "a report of none keeps the column";
    EXPECT_EQ(reportedColumn(earlier, PageColumnPlace{10, 20}), (PageColumnPlace{10, 20}));
    EXPECT_EQ(PageColumnPlace::measured(139.5, 600.4), (PageColumnPlace{140, 600}));
    EXPECT_EQ(PageColumnPlace::measured(-0.5, 0.5), (PageColumnPlace{-1, 1})) << "halves away from zero";

    ColumnSink sink;
    auto* layout = new QVBoxLayout(&sink);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new Page;
    layout->addWidget(page);
    sink.resize(1000, 500);
    sink.show();
    // The column is reported in the course of layout, so posted events are delivered before it is
    // read.
    QApplication::sendPostedEvents();
    ASSERT_TRUE(sink.column);
    EXPECT_EQ(sink.column->width, 640);
    // The column is capped at 640 and centred in the 1000 wide sink, which leaves 360 / 2 = 180 on
    // the left.
    EXPECT_EQ(sink.column->x, (1000 - 640) / 2);
}

TEST(SettingsControlsTest, SwitchLineInADisabledRegionTurnsSecondary) {
    QWidget region;
    bool on = false;
    auto* line = new SwitchLine({.title = "Filter DNS queries", .detail = "Why", .limits = "Slow"}, false,
                                [&](bool value) { on = value; }, &region);
    EXPECT_EQ(line->title().foregroundRole(), QPalette::WindowText);
    line->control().click();
    EXPECT_TRUE(on);
    // Qt hands the disabled state down to children, so the line must change its title's colour
    // role although nothing was called on the line itself.
    region.setEnabled(false);
    EXPECT_EQ(line->title().foregroundRole(), QPalette::PlaceholderText);
    EXPECT_FALSE(line->control().isEnabled());
    ASSERT_TRUE(line->limits());
    EXPECT_EQ(line->limits()->accessibleName(), "Limitations");
    EXPECT_EQ(line->limits()->toolTip(), "Slow");
}

TEST(SettingsControlsTest, LimitsPopoverOpensAndClosesWithTheButton) {
    QWidget window;
    auto* button = new LimitsButton("Slow on the first try", &window);
    window.show();
    button->click();
    ASSERT_TRUE(button->shown());
    EXPECT_EQ(button->openPopover()->width(), 300);
    EXPECT_EQ(button->openPopover()->layout()->contentsMargins(), QMargins(14, 14, 14, 14));
    button->click();
    // No event loop runs here, so a deferred deletion has to be carried out by hand before the
    // popover can count as gone.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(button->shown());
}

}  // namespace
}  // namespace fenwarden
