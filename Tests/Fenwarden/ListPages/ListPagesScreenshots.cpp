/*
 * Saves pictures of the editable list and of the whole list page in their various states, with no
 * checks on the pixels here. The list is drawn alone in a box, then inside a page view whose tabs
 * are filled by a stub. Each scene builds its widgets, lets pending work settle, and then takes
 * the shot, so a state has to be set before the shot it belongs to. Widgets hold pointers to the
 * published sets and data around them, which therefore have to live longer.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/Views/EditableList.h"
#include "Fenwarden/ListPages/Views/EditableRow.h"
#include "Fenwarden/ListPages/Views/RulesTabView.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Fenwarden/Support/Screenshots.h"
#include "Platform/Observation/ObservableObject.h"

namespace fenwarden::testing {
namespace {

using Ids = EditableList::Ids;

const std::vector<std::string> addresses{"example.com", "mail.example.org", "news.example.net", "shop.example",
                                         "192.0.2.0/24", "video.example.com", "docs.example.org", "bank.example"};

// A list of addresses in a box, as the list pages show it.
struct ListInBox : platform::ObservableObject {
    explicit ListInBox(const std::vector<std::string>& ids) : items(ids) {
        frame.setFixedWidth(480);
        auto* layout = new QVBoxLayout(&frame);
        layout->setContentsMargins(20, 20, 20, 20);
        box = new Box({.title = "Addresses"});
        // The options point at flash and lit, and the row callback captures this, so the object
        // has to stay at its address while the list exists.
        list = new EditableList({.rowHeight = 36,
                                 .most = 360,
                                 .remove = [](const std::string&) {},
                                 .flash = &flash,
                                 .lit = &lit,
                                 .row = [this](size_t index) {
                                     return new QLabel(QString::fromStdString(items[index]));
                                 },
                                 .menu = [](size_t, QMenu& menu) { menu.addAction("Copy"); }});
        list->setItems(items);
        box->addRow(list);
        layout->addWidget(box);
        frame.show();
    }

    // The id must have a row, because the result of rowOf is dereferenced without a check.
    void hover(const std::string& id) {
        EditableRow& row = *list->rowOf(id);
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&row, &enter);
        // Jumps each animation of the row to its end, so the shot shows the finished hover look
        // without waiting for it to play.
        for (auto* motion : row.findChildren<QVariantAnimation*>()) motion->setCurrentTime(motion->duration());
    }

    platform::Published<Ids> flash{*this, {}};
    platform::Published<Ids> lit{*this, {}};
    std::vector<std::string> items;
    // Declared after flash, lit and items, so it is destroyed before them and takes its child box
    // along while the data the list uses still exists.
    QWidget frame;
    Box* box;
    EditableList* list;
};

TEST(ListPagesScreenshots, EditableList) {
    testsupport::AppTestTime time;
    {
        ListInBox shown(addresses);
        time.settle();
        testsupport::saveScreenshots(shown.frame, "editable-list", "rows");
        // The plain shot comes first because the same list is reused and nothing takes the hover
        // back.
        shown.hover("news.example.net");
        testsupport::saveScreenshots(shown.frame, "editable-list", "hover");
    }
    {
        ListInBox shown(addresses);
        // Set before settling, so the change has been handled by the time of the shot.
        shown.lit = Ids{"shop.example"};
        time.settle();
        testsupport::saveScreenshots(shown.frame, "editable-list", "lit");
    }
    {
        ListInBox shown(addresses);
        time.settle();
        shown.list->rowOf("shop.example")->setTargeted(true);
        testsupport::saveScreenshots(shown.frame, "editable-list", "drop-target");
        QMenu menu;
        shown.list->fillMenu(1, menu);
        // The menu is never popped up, which would normally style and size it, so both are done by
        // hand before the shot.
        menu.ensurePolished();
        menu.adjustSize();
        testsupport::saveScreenshots(menu, "editable-list", "menu");
    }
}

TEST(ListPagesScreenshots, ListPage) {
    testsupport::AppTestTime time;
    UIModel model;
    std::vector<ListEntry> entries;
    for (const auto& address : addresses) entries.push_back({address, false});
    model.entries = entries;
    model.closedEntries = {ListEntry{"tracker.example", false}, ListEntry{"ads.example", true}};
    SettingsNavigation navigation(SettingsPage::list);
    // Stub tabs: each shows its page's own addresses.
    struct Flash : platform::ObservableObject {
        platform::Published<Ids> set{*this, {}};
    };
    // Owns the sets that the lists point to. It is declared outside the loop, so it outlives the
    // views made in it.
    std::vector<std::unique_ptr<Flash>> keep;
    // Passed to the page view as its fill callback. The row callback keeps a reference to the tab,
    // so the tab has to outlive the list's use of it.
    const auto stub = [&](RulesTab& tab, Page&, Box& box) {
        auto flash = std::make_unique<Flash>();
        auto* list = new EditableList({.rowHeight = 36,
                                       .most = 360,
                                       .remove = [](const std::string&) {},
                                       .flash = &flash->set,
                                       .row = [&tab](size_t index) {
                                           return new QLabel(QString::fromStdString(tab.entries()[index].value));
                                       }});
        // Taken from the same entries in the same order as the row callback reads them, so index 2
        // means the same address in both.
        std::vector<std::string> ids;
        for (const auto& entry : tab.entries()) ids.push_back(entry.value);
        list->setItems(ids);
        box.addRow(list);
        // Moving the pointer leaves the Flash object where it is, so the address given to the list
        // stays valid.
        keep.push_back(std::move(flash));
    };
    // Each pass builds a new view, so the closed page starts with no state from the first.
    for (const bool closed : {false, true}) {
        RulesTabView view(model, closed, navigation, {.fill = stub});
        view.resize(640, 520);
        view.show();
        time.settle();
        testsupport::saveScreenshots(view, "list-page", closed ? "closed" : "list");
    }
}

}  // namespace
}  // namespace fenwarden::testing
