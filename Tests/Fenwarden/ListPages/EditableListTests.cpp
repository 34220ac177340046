/*
 * Tests the list widget with real Qt widgets but test time. A fixture owns the published flash and
 * lit sets, feeds the list ids and records what it asks to remove. Tests change ids, scroll or
 * send events to a row, let time pass, then look at the rows that exist and where they lie. Rows
 * are built only near the visible part, so a row must be looked up by id and may be missing.
 */
#include "Fenwarden/ListPages/Views/EditableList.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVariantAnimation>

#include "Fenwarden/ListPages/Views/EditableRow.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Observation/ObservableObject.h"

namespace fenwarden::testing {
namespace {

using Ids = EditableList::Ids;

std::vector<std::string> names(size_t count, size_t from = 0) {
    std::vector<std::string> ids;
    for (size_t index = from; index < from + count; ++index) ids.push_back("site" + std::to_string(index) + ".example");
    return ids;
}

// Ends what a list let go of.
void collect() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Runs a row's motions to their end.
void finishMotions(QWidget& row) {
    // Jumping to the end applies the final value at once, so the checks don't depend on how long a
    // motion takes.
    for (auto* motion : row.findChildren<QVariantAnimation*>()) motion->setCurrentTime(motion->duration());
}

// Sends the event straight to the row, so no real pointer is needed, and leaves the row in its
// settled look.
void hover(QWidget& row, bool in) {
    if (in) {
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&row, &enter);
    } else {
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&row, &leave);
    }
    finishMotions(row);
}

// The list holds pointers to flash and lit and its callbacks capture this, so the fixture must
// stay where it was built.
struct Fixture : platform::ObservableObject {
    Fixture(EditableList::Options options = {}, bool withLit = false) {
        options.flash = &flash;
        if (withLit) options.lit = &lit;
        // Only records the id. The items stay, so a row whose removal was asked for is still there
        // afterwards.
        options.remove = [this](const std::string& id) { removed.push_back(id); };
        options.row = [this](size_t index) { return new QLabel(QString::fromStdString(items[index])); };
        list = std::make_unique<EditableList>(std::move(options));
        list->resize(400, list->height());
    }

    void setItems(std::vector<std::string> ids) {
        // Must come before the list gets the ids: building a row reads items by index, and an old,
        // shorter vector would be read past its end.
        items = ids;
        list->setItems(std::move(ids));
    }

    platform::Published<Ids> flash{*this, {}};
    platform::Published<Ids> lit{*this, {}};
    std::vector<std::string> items;
    std::vector<std::string> removed;
    // Declared last, so it is destroyed first, while the sets it points to still exist.
    std::unique_ptr<EditableList> list;
};

TEST(EditableListTest, OnlyBuiltRowsExist) {
    // Made before the fixture and so destroyed after it, which keeps test time in place for the
    // list's whole life.
    testsupport::AppTestTime time;
    Fixture world({.rowHeight = 36, .most = 360});
    world.list->show();
    world.setItems(names(10000));
    time.settle();
    const size_t most = 10 + 1 + 12;  // visible, one cut, and six spare each side
    // Rows given up with deleteLater remain children until their deferred deletion runs; without
    // this they would still be counted.
    collect();
    EXPECT_LE(world.list->findChildren<EditableRow*>().size(), most);
    EXPECT_EQ(world.list->height(), 360);
    // The inner widget has the full height, 10000 rows of 36, so the scroll bar is right although
    // few rows exist.
    EXPECT_EQ(world.list->scrollArea().widget()->height(), 360000);

    // Ten pixels into row 5000, so a row is cut at each edge of the view. The row's own position
    // must still be its exact place, 180000.
    world.list->scrollArea().verticalScrollBar()->setValue(5000 * 36 + 10);
    time.settle();
    collect();
    EXPECT_LE(world.list->findChildren<EditableRow*>().size(), most) << "mid-list";
    ASSERT_NE(world.list->rowOf("site5000.example"), nullptr);
    EXPECT_EQ(world.list->rowOf("site5000.example")->y(), 5000 * 36);
    EXPECT_EQ(world.list->rowOf("site0.example"), nullptr);

    // A few rows fit: no scrolling.
    world.setItems(names(3));
    // Three rows of 36 stay under the limit of 360, so the list shrinks to fit them.
    EXPECT_EQ(world.list->height(), 108);
    EXPECT_EQ(world.list->scrollArea().verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST(EditableListTest, RowsAreKeptByIdAcrossRefreshes) {
    testsupport::AppTestTime time;
    Fixture world({.rowHeight = 36, .most = 360});
    world.list->show();
    world.setItems(names(5));
    EditableRow* row = world.list->rowOf("site2.example");
    hover(*row, true);
    world.setItems(names(6));
    // The same widget must survive the refresh. A rebuilt one would lose its hover state under a
    // pointer that never moved.
    EXPECT_EQ(world.list->rowOf("site2.example"), row);
    EXPECT_TRUE(row->hovering());
}

TEST(EditableListTest, FlashAndLit) {
    testsupport::AppTestTime time;
    Fixture world({.rowHeight = 36, .most = 360}, true);
    world.list->show();
    QScrollBar& bar = *world.list->scrollArea().verticalScrollBar();
    world.setItems(names(100));
    time.settle();

    // Flashed before the row arrives: the list scrolls when it comes within 2 s.
    world.flash = Ids{"site500.example"};
    time.advance(1.5);
    EXPECT_EQ(bar.value(), 0);
    world.setItems(names(600));
    time.settle();
    // Row 500 starts at 18000 and its middle is at 18018; half the view, 180, goes above it, which
    // gives 17838.
    EXPECT_EQ(bar.value(), 500 * 36 + 18 - 180) << "centred";
    // Together with the 1.5 s before, this makes the full 2 s. The arrival of the row did not
    // start the time anew.
    time.advance(0.5);
    EXPECT_TRUE(world.flash.get().empty());

    // Too late: the set emptied itself, and its reveal with it.
    bar.setValue(0);
    world.flash = Ids{"site700.example"};
    time.advance(2.0);
    EXPECT_TRUE(world.flash.get().empty());
    world.setItems(names(800));
    time.settle();
    EXPECT_EQ(bar.value(), 0);

    // A second flash within 2 s lives its own 2 s.
    world.flash = Ids{"site1.example"};
    time.advance(1.0);
    world.flash = Ids{"site2.example"};
    time.advance(1.5);
    // At 2.5 s the first timer has run out, but the set is no longer the one it was started for.
    // The second set, made at 1 s, goes at 3 s.
    EXPECT_EQ(world.flash.get(), Ids{"site2.example"}) << "the first timer leaves it";
    time.advance(0.5);
    EXPECT_TRUE(world.flash.get().empty());

    // Lit: plates; a set changed meanwhile survives the first timer.
    world.lit = Ids{"site1.example"};
    time.advance(1.0);
    world.lit = Ids{"site2.example"};
    time.advance(1.0);
    // Two seconds after the first set but one after the second, so only the first timer is due and
    // it must leave the newer set alone.
    EXPECT_EQ(world.lit.get(), Ids{"site2.example"});
    time.advance(1.0);
    EXPECT_TRUE(world.lit.get().empty());
}

TEST(EditableListTest, HoverMenuDivider) {
    testsupport::AppTestTime time;
    Fixture world({.first = true, .rowHeight = 36, .most = 360,
                   .menu = [](size_t, QMenu& menu) { menu.addAction("Copy"); }});
    world.list->show();
    world.setItems(names(3));
    time.settle();
    EditableRow& row = *world.list->rowOf("site1.example");
    // Measured before hovering: the button's room is kept free from the start, so showing it must
    // not change this width.
    const int wide = row.content().width();
    EXPECT_FALSE(row.removeButton().isVisible());

    hover(row, true);
    // Applies a pending layout at once; otherwise the geometry read below could be out of date.
    row.layout()->activate();
    EXPECT_TRUE(row.removeButton().isVisible());
    EXPECT_EQ(row.content().width(), wide) << "nothing moves under the pointer";
    EXPECT_LE(row.content().geometry().right(), row.removeButton().geometry().left()) << "nor lies under the button";
    row.removeButton().click();
    EXPECT_EQ(world.removed, std::vector<std::string>{"site1.example"});

    hover(row, false);
    row.layout()->activate();
    EXPECT_FALSE(row.removeButton().isVisible());
    EXPECT_EQ(row.content().width(), wide);
    row.removeButton().click();
    // In Qt a click from code reaches a hidden button as long as it is enabled, so being invisible
    // would not by itself prevent a removal.
    EXPECT_EQ(world.removed.size(), 1u) << "not after leaving";

    QMenu menu;
    // The caller's own actions come first and Remove is put after them, bound to the row of the
    // given index.
    world.list->fillMenu(2, menu);
    ASSERT_EQ(menu.actions().size(), 2);
    EXPECT_EQ(menu.actions()[0]->text(), "Copy");
    EXPECT_EQ(menu.actions()[1]->text(), "Remove");
    menu.actions()[1]->trigger();
    EXPECT_EQ(world.removed.back(), "site2.example");

    EXPECT_FALSE(world.list->rowOf("site0.example")->hasDivider());
    EXPECT_TRUE(world.list->rowOf("site1.example")->hasDivider());
    // The first row goes without a divider only while the list comes first; the change reaches
    // rows already built.
    world.list->setFirst(false);
    EXPECT_TRUE(world.list->rowOf("site0.example")->hasDivider()) << "a divider above the first row too";
}

TEST(EditableListTest, Reorder) {
    testsupport::AppTestTime time;
    std::vector<std::pair<std::string, std::string>> moves;
    Fixture world({.rowHeight = 36,
                   .reorder = [&](const std::string& dragged, const std::string& onto) {
                       moves.emplace_back(dragged, onto);
                   }});
    world.setItems(names(3));
    EditableRow& target = *world.list->rowOf("site2.example");
    // Any object of this program will do as the source of a drag. Qt gives a null source for a
    // drag from another program.
    QObject here;
    const auto payload = [](const QByteArray& bytes, const QString& format = EditableRow::dragFormat) {
        auto data = std::make_unique<QMimeData>();
        data->setData(format, bytes);
        return data;
    };

    EXPECT_TRUE(target.acceptDrops());
    EXPECT_TRUE(target.drop(*payload("site0.example"), &here));
    EXPECT_EQ(moves, (std::vector<std::pair<std::string, std::string>>{{"site0.example", "site2.example"}}));

    struct Refused {
        const char* why;
        std::unique_ptr<QMimeData> data;
        const QObject* source;
    };
    std::vector<Refused> refused;
    // Pushed one by one because the payloads are unique pointers, which an initializer list could
    // not hand over.
    refused.push_back({"onto itself", payload("site2.example"), &here});
    refused.push_back({"unknown key", payload("other.example"), &here});
    refused.push_back({"another program's drag", payload("site0.example"), nullptr});
    refused.push_back({"not UTF-8", payload(QByteArray("\xff\xfe", 2)), &here});
    refused.push_back({"another format", payload("site0.example", "text/plain"), &here});
    for (auto& test : refused) {
        SCOPED_TRACE(test.why);
        target.drop(*test.data, test.source);
        // The one move is the accepted drop from above; a refused drop must not report another.
        EXPECT_EQ(moves.size(), 1u);
    }

    Fixture fixed({.rowHeight = 36});
    fixed.setItems(names(3));
    EditableRow& still = *fixed.list->rowOf("site2.example");
    EXPECT_FALSE(still.acceptDrops()) << "no reorder, no drops";
    // The payload and source are the ones accepted above, so only the absent reorder callback
    // makes the difference.
    EXPECT_FALSE(still.drop(*payload("site0.example"), &here));
}

}  // namespace
}  // namespace fenwarden::testing
