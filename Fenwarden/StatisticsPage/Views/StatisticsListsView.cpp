/*
 * Shows the list of programs, addresses or countries, with the controls that choose, search,
 * filter and order it. The controls write straight to the model, and refresh() brings the state
 * back into them and builds the list anew. A list is handed to ScrolledRows as lines, each a
 * height known in advance and a function that makes the widget later, so the two must agree and
 * the functions must own copies of what they use. Opened rows are followed by their sub-list, and
 * a list that is cut short ends in a button that shows more or fewer rows.
 */
#include "Fenwarden/StatisticsPage/Views/StatisticsListsView.h"

#include <algorithm>

#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SegmentedPicker.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/PlatformUI/Symbols.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsLook.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsRows.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

using Item = stats::Reached::Item;

constexpr int menuSymbolSize = 16;
constexpr int searchWidth = 150;
// Stands above and below the text of an empty list. It goes into the line's height, and the
// centred label needs no margins.
constexpr int emptyPadding = 14;

// The title beside the controls when both fit the width, else above them.
class HeaderLine final : public QWidget {
public:
    // Takes over the three widgets as children but gives them no layout; arrange() places them by
    // hand.
    HeaderLine(QWidget* picker, QWidget* headline, QWidget* controls, QWidget* parent)
        : QWidget(parent), titles{picker, headline}, controls(controls) {
        for (QWidget* child : {picker, headline, controls}) child->setParent(this);
        // With a fixed vertical policy the height of sizeHint() is binding, so the page gives the
        // header exactly the room its arrangement takes.
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }

    // Sizes, placement and headerOnOneLine() all go by this one test. A title 200 wide and
    // controls 220 wide need 200 + 12 + 220 = 432.
    bool fits(int width) const { return title()->sizeHint().width() + rowGap + controls->sizeHint().width() <= width; }
    // With a title 24 high and controls 28 high this is 28 on one line and 24 + 8 + 28 = 60 on
    // two.
    int heightAt(int width) const {
        const int titleHeight = title()->sizeHint().height();
        const int controlsHeight = controls->sizeHint().height();
        return fits(width) ? std::max(titleHeight, controlsHeight) : titleHeight + columnGap + controlsHeight;
    }
    // As tall as the arrangement the current width takes; a new width that
    // changes it asks the page for another layout.
    QSize sizeHint() const override {
        // The width asked for is that of the one-line arrangement, whatever the current one is;
        // the height belongs to the current width.
        const QSize a = title()->sizeHint();
        const QSize b = controls->sizeHint();
        return {a.width() + rowGap + b.width(), heightAt(width())};
    }
    QSize minimumSizeHint() const override {
        // The wider of the two parts, not their sum, so the page can get narrow enough for the
        // header to break into two lines.
        return {std::max(title()->sizeHint().width(), controls->sizeHint().width()), heightAt(width())};
    }
    // Has to run after every change of width and after the picker and the headline change places,
    // since nothing else moves the children.
    void arrange() {
        const QSize a = title()->sizeHint();
        const QSize b = controls->sizeHint();
        if (fits(width())) {
            const int line = std::max(a.height(), b.height());
            // The lower of the two is centred on the line: a title 20 high beside controls 28 high
            // starts at (28 - 20) / 2 = 4.
            title()->setGeometry(0, (line - a.height()) / 2, a.width(), a.height());
            controls->setGeometry(width() - b.width(), (line - b.height()) / 2, b.width(), b.height());
        } else {
            title()->setGeometry(0, 0, a.width(), a.height());
            controls->setGeometry(0, a.height() + columnGap, b.width(), b.height());
        }
        // Asks for a new layout only while the height is wrong. Once it is right the request
        // stops, so a resize that leads here cannot go round for ever.
        if (height() != heightAt(width())) updateGeometry();
    }

protected:
    void resizeEvent(QResizeEvent*) override { arrange(); }

private:
    static constexpr int rowGap = 12;
    static constexpr int columnGap = 8;

    // The picker counts as the title unless it is hidden, and then the headline does. refresh()
    // shows exactly one of them. isHidden() also gives the right answer before the page is on
    // screen.
    QWidget* title() const { return titles[0]->isHidden() ? titles[1] : titles[0]; }

    QWidget* titles[2];
    QWidget* controls;
};

// A line with a hairline across its top.
class Divided final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 0, width(), 1), textColourAt(palette(), 0.1));
    }
};

// Returned without a parent; the row of controls adopts it. The button shows just an icon, so its
// label goes into the tooltip and the accessible name.
QToolButton* menuButton(const std::string& label) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    // A click opens the menu at once, and the style sheet below removes the arrow that would mark
    // it.
    button->setPopupMode(QToolButton::InstantPopup);
    button->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");
    button->setToolTip(qText(label));
    button->setAccessibleName(qText(label));
    button->setIconSize(QSize(menuSymbolSize, menuSymbolSize));
    return button;
}

QAction* choice(QMenu& menu, QActionGroup& group, const std::string& title, int value) {
    QAction* action = menu.addAction(qText(title));
    action->setCheckable(true);
    // The value travels with the action: the handlers read it when the user picks one, and check()
    // finds the action by it.
    action->setData(value);
    group.addAction(action);
    return action;
}

void check(QActionGroup& group, int value) {
    for (QAction* action : group.actions()) {
        // setChecked() does not send triggered(), so showing the model's state never writes back
        // to the model. The exclusive group clears the former choice by itself. A value that no
        // action carries leaves the menu as it was.
        if (action->data().toInt() == value && !action->isChecked()) action->setChecked(true);
    }
}

// Measures a button that is never shown, because a line's height is needed before its real button
// exists. The font has to be the one toggleLine() gives that button.
int buttonHeight(bool small) {
    QPushButton probe;
    if (small) probe.setFont(textFont(TextStyle::caption));
    return probe.sizeHint().height();
}

// Routes as menu values: -1 for all of them.
int routeValue(std::optional<TrafficRoute> route) { return route ? int(*route) : -1; }

}  // namespace

// Keeps a reference to the tab, and the callbacks hold one to its model, so both have to outlive
// the view. The controls are filled with the model's state in refresh(), which the owner calls.
StatisticsListsView::StatisticsListsView(StatisticsTab& tab, std::function<void()> changed, QWidget* parent)
    : QWidget(parent), tab(tab), changed(std::move(changed)) {
    UIModel& model = tab.model;
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 6, 0, 0);
    stack->setSpacing(4);

    std::vector<std::pair<std::string, int>> segments;
    for (const TrafficList list : allTrafficLists) segments.emplace_back(title(list), int(list));
    // The segments carry the enum's values as integers, and the callback turns the chosen one back
    // into a TrafficList.
    picker = new SegmentedPicker(platform::localized("Statistics"), segments, int(model.trafficList.get()),
                                 [&model](int value) { model.trafficList = TrafficList(value); });
    // Stands in the picker's place while address statistics are off and there is no list to
    // choose.
    headline = makeText(platform::localized("Programs"), TextStyle::headline);
    keepOnOneLine(*headline);

    auto* controls = new QWidget;
    auto* controlRow = new QHBoxLayout(controls);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(4);
    searchField = new SearchField(platform::localized("Search"), [&model](const std::string& text) {
        model.trafficSearch = text;
    });
    searchField->setFixedWidth(searchWidth);
    controlRow->addWidget(searchField);

    routeButton = menuButton(platform::localized("Route"));
    auto* routeMenu = new QMenu(routeButton);
    routeMenu->addSection(qText(platform::localized("Route")));
    routes = new QActionGroup(routeMenu);
    routes->setExclusive(true);
    choice(*routeMenu, *routes, platform::localized("All Routes"), routeValue(std::nullopt));
    routeMenu->addSeparator();
    for (const TrafficRoute route : allTrafficRoutes) choice(*routeMenu, *routes, title(route), routeValue(route));
    // triggered() comes from the user's choice and not from check(), so a refresh does not set off
    // this handler.
    connect(routes, &QActionGroup::triggered, this, [&model](QAction* action) {
        const int value = action->data().toInt();
        // Undoes routeValue(): -1 becomes no route, and anything from 0 up is cast back. This
        // holds as long as no TrafficRoute has a negative value.
        model.trafficRoute = value < 0 ? std::nullopt : std::optional(TrafficRoute(value));
    });
    routeButton->setMenu(routeMenu);
    controlRow->addWidget(routeButton);

    sortButton = menuButton(platform::localized("Sort"));
    auto* sortMenu = new QMenu(sortButton);
    sortMenu->addSection(qText(platform::localized("Sort")));
    sorts = new QActionGroup(sortMenu);
    sorts->setExclusive(true);
    for (const TrafficSort sort : allTrafficSorts) choice(*sortMenu, *sorts, title(sort), int(sort));
    connect(sorts, &QActionGroup::triggered, this,
            [&model](QAction* action) { model.trafficSort = TrafficSort(action->data().toInt()); });
    sortButton->setMenu(sortMenu);
    sortButton->setIcon(Symbols::icon("arrow.up.arrow.down", menuSymbolSize));
    controlRow->addWidget(sortButton);
    // Fixed once the search field and both buttons are in the row. A control added after this line
    // would not get room.
    controls->setFixedSize(controls->sizeHint());

    // Kept as a plain QWidget because HeaderLine is known only in this source file. The casts
    // below rely on nothing else ever being stored here.
    header = new HeaderLine(picker, headline, controls, this);
    stack->addWidget(header);
    explanationLabel = makeText("", TextStyle::callout, Tint::secondary);
    stack->addWidget(explanationLabel);

    auto* card = new Card;
    auto* inside = new QVBoxLayout(card);
    inside->setContentsMargins(12, 6, 12, 6);
    lines = new ScrolledRows;
    inside->addWidget(lines);
    stack->addSpacing(4);
    stack->addWidget(card);
}

bool StatisticsListsView::headerOnOneLine() const {
    return static_cast<const HeaderLine*>(header)->fits(header->width());
}

// Brings the whole view in line with the model and the given summary. The title has to be switched
// before the header is arranged, since its size decides between one line and two.
void StatisticsListsView::refresh(const stats::Summary& summary) {
    UIModel& model = tab.model;
    const bool addresses = model.addressStatistics.get();
    picker->setVisible(addresses);
    headline->setVisible(!addresses);
    picker->setChosen(int(model.trafficList.get()));
    // Called directly because a change of title need not change the header's size, and then no
    // resize event would come.
    static_cast<HeaderLine*>(header)->arrange();
    header->updateGeometry();
    searchField->showText(model.trafficSearch.get());
    refreshMenus();
    // The picker shows the list chosen in the model, but the explanation and the rows follow the
    // tab's effective list.
    const TrafficList list = tab.effectiveList();
    // Qualified because the member explanation() hides the free function.
    explanationLabel->setText(qText(fenwarden::explanation(list)));

    Lines made;
    switch (list) {
    case TrafficList::programs: programLines(made, summary); break;
    case TrafficList::addresses: addressLines(made); break;
    case TrafficList::countries: countryLines(made); break;
    }
    // The former lines are replaced as a whole, so whatever a row captured is as old as the last
    // refresh at most.
    lines->setLines(std::move(made));
}

void StatisticsListsView::refreshMenus() {
    const auto route = tab.model.trafficRoute.get();
    check(*routes, routeValue(route));
    check(*sorts, int(tab.model.trafficSort.get()));
    // The filled symbol tells that the list is narrowed to one route even while the menu is
    // closed.
    routeButton->setIcon(Symbols::icon(route ? "line.3.horizontal.decrease.circle.fill"
                                             : "line.3.horizontal.decrease.circle",
                                       menuSymbolSize));
}

void StatisticsListsView::programLines(Lines& into, const stats::Summary& summary) {
    const auto list = tab.programList(summary);
    // An empty list is this one line of text, without rows or a toggle.
    if (list.emptyText) return emptyLine(into, *list.emptyText);
    const auto route = tab.model.trafficRoute.get();
    for (size_t index = 0; index < list.shown.count; ++index) {
        const auto& shown = (*list.entries)[index];
        const auto entry = tab.programEntry(shown);
        // The first row has no divider. The same flag goes into the height and into the row, or
        // the row would not fit its line.
        const bool divided = index > 0;
        // A program with a location takes a row of its own kind, so the height has to be chosen by
        // kind before the row is made.
        const auto kind = stats::programLocation(shown.item) ? StatisticsRow::Kind::programWithLocation
                                                             : StatisticsRow::Kind::program;
        // Everything but the tab is captured by value: the function may run long after this
        // method's list is gone.
        into.push_back({StatisticsRow::height(kind, divided), [this, shown, entry, route, most = list.most, divided] {
                            auto* row = StatisticsRow::program(shown, route, most, entry.chevron);
                            row->setDivided(divided);
                            if (entry.takesClicks) {
                                row->setOnClick([this, key = shown.program.id] { tab.toggleOpened(key); });
                            }
                            return row;
                        }});
        // The sub-list of an opened program comes right after its row and before the next program.
        if (entry.sub) subLines(into, *entry.sub, shown.program.id, true);
    }
    toggleLine(into, list.shown, false, [this] { tab.toggleShowsAll(); });
}

void StatisticsListsView::addressLines(Lines& into) {
    const auto list = tab.addressList();
    if (list.emptyText) return emptyLine(into, *list.emptyText);
    const auto route = tab.model.trafficRoute.get();
    for (size_t index = 0; index < list.shown.count; ++index) {
        const Item& item = (*list.entries)[index];
        const auto entry = tab.addressEntry(item);
        const bool divided = index > 0;
        into.push_back({StatisticsRow::height(StatisticsRow::Kind::address, divided),
                        [this, item, route, most = list.most, opened = entry.opened, divided] {
                            auto* row = StatisticsRow::address(item, route, most, opened);
                            row->setDivided(divided);
                            // Every address row takes clicks, unlike those of programs, where the
                            // entry decides. The key is a copy of the address's id, under which
                            // the tab remembers what is opened.
                            row->setOnClick([this, key = item.id] { tab.toggleOpened(key); });
                            return row;
                        }});
        if (entry.sub) subLines(into, *entry.sub, item.id, false);
    }
    toggleLine(into, list.shown, false, [this] { tab.toggleShowsAll(); });
}

void StatisticsListsView::countryLines(Lines& into) {
    const auto list = tab.countryList();
    if (list.emptyText) return emptyLine(into, *list.emptyText);
    const auto route = tab.model.trafficRoute.get();
    for (size_t index = 0; index < list.shown.count; ++index) {
        const Item& item = (*list.entries)[index];
        const bool divided = index > 0;
        // Country rows neither open nor take clicks, so the function needs nothing of the view.
        into.push_back({StatisticsRow::height(StatisticsRow::Kind::country, divided),
                        [item, route, most = list.most, divided] {
                            auto* row = StatisticsRow::country(item, route, most);
                            row->setDivided(divided);
                            return row;
                        }});
    }
    toggleLine(into, list.shown, false, [this] { tab.toggleShowsAll(); });
}

// Adds the rows below an opened program or address. `row` is the id of that main row, by which the
// tab remembers whether its whole sub-list is shown.
void StatisticsListsView::subLines(Lines& into, const StatisticsTab::SubList& sub, const std::string& row,
                                   bool ofProgram) {
    const auto route = tab.model.trafficRoute.get();
    for (size_t index = 0; index < sub.shown.count; ++index) {
        const Item& item = (*sub.items)[index];
        into.push_back({StatisticsRow::height(StatisticsRow::Kind::sub, false),
                        [item, route, parent = sub.parent, ofProgram]() -> QWidget* {
                            // The same sub-list type serves both directions: addresses below a
                            // program, or programs below an address.
                            return ofProgram ? StatisticsRow::addressOfProgram(item, route, parent)
                                             : StatisticsRow::programOfAddress(item, route, parent);
                        }});
    }
    toggleLine(into, sub.shown, true, [this, row] { tab.toggleShowsAllOf(row); });
    // A gap of 4 before the next main row, with no function because there is no widget to make.
    into.push_back({4, nullptr});
}

// The button that shows all rows or fewer: a small one under a sub-list,
// one under a divider below a main list.
void StatisticsListsView::toggleLine(Lines& into, const StatisticsTab::ShownPart& shown, bool small,
                                     std::function<void()> toggle) {
    // No text for the toggle means that there is nothing to expand or fold, and no line is added.
    if (!shown.toggle) return;
    const int above = small ? 4 : 9;
    const int below = small ? 4 : 0;
    // With a button 24 high this is 4 + 24 + 4 = 32 below a sub-list and 9 + 24 + 0 = 33 below a
    // main list, where the 9 also holds the divider. The margins of the row repeat these numbers
    // so that the button keeps its full height.
    const int height = above + buttonHeight(small) + below;
    into.push_back({height, [this, text = *shown.toggle, small, above, below, toggle = std::move(toggle)] {
                        QWidget* line = small ? new QWidget : new Divided;
                        auto* row = new QHBoxLayout(line);
                        row->setContentsMargins(0, above, 0, below);
                        row->addStretch(1);
                        auto* button = new QPushButton(qText(text));
                        if (small) button->setFont(textFont(TextStyle::caption));
                        // The handler holds its own copy of the toggle. The choice is made first,
                        // and changed() then has the page draw with it.
                        connect(button, &QPushButton::clicked, line, [this, toggle] {
                            toggle();
                            changed();
                        });
                        row->addWidget(button);
                        return line;
                    }});
}

void StatisticsListsView::emptyLine(Lines& into, const std::string& text) {
    // The height allows for one line of text: with a font 17 high it is 2 * 14 + 17 = 45.
    const int height = 2 * emptyPadding + QFontMetrics(font()).height();
    into.push_back({height, [text] {
                        QLabel* label = makeText(text, TextStyle::body, Tint::secondary);
                        label->setAlignment(Qt::AlignCenter);
                        return label;
                    }});
}

}  // namespace fenwarden
