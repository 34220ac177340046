/*
 * Shows the page's subscriptions as a column of boxes and keeps them in step with the model and
 * the tab. Both refresh members lead to refresh, which compares the stored ids and shapes with the
 * current items, builds what no longer fits and then writes texts and values into the controls.
 * Building and filling meet through object names: fillLines names the widgets, showSubscriptions
 * finds them by name, and focus is carried to a new box the same way. User input runs the other
 * way, from a control's signal to the tab or its bridge.
 */
#include "Fenwarden/ListPages/Views/SubscriptionsTabView.h"

#include <algorithm>

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/Toggle.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIActions.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/ListPages/SubscriptionTexts.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

using Interval = UpdateSchedule::Interval;
using Days = UpdateSchedule::Days;

constexpr int leastGap = 16;

std::string text(std::string_view key) { return platform::localized(key); }

// One line of text shortened in the middle to the width it is given.
class MiddleElided final : public QLabel {
public:
    explicit MiddleElided(QWidget* parent = nullptr) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        // Ignoring the width hint keeps a long address from widening the box; the layout decides
        // the width and the text is shortened to fit it.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }

    // Keeps the whole text in `full`, since QLabel's own text holds the shortened form. Tooltip
    // and accessible name carry the whole text too, so nothing is lost to the shortening.
    void setFullText(const QString& text) {
        if (full == text) return;
        full = text;
        setToolTip(text);
        setAccessibleName(text);
        elide();
        updateGeometry();
    }
    QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(full), QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(full, Qt::ElideMiddle, std::max(0, width()))); }

    QString full;
};

QFont monospacedBody() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(textFont(TextStyle::body).pointSizeF());
    return font;
}

// Sets the object name by which showSubscriptions and refocus later find the widget. Changing a
// name here means changing it at the lookups as well.
template <typename View>
View* named(View* view, const char* name) {
    view->setObjectName(QString::fromLatin1(name));
    return view;
}

// A picker whose label is hidden: the label names it and explains it.
template <typename Picker>
Picker* hiddenLabel(Picker* picker, const std::string& label) {
    picker->setAccessibleName(qText(label));
    picker->setToolTip(qText(label));
    return picker;
}

// Stores the interval's number as item data, because a separator counts as an entry of the combo
// box. Positions after it are shifted by one, so they can't be used as the interval.
QComboBox* makeIntervalPicker() {
    auto* picker = hiddenLabel(named(new QComboBox, "interval"), text("Auto-Refresh"));
    for (const Interval interval : UpdateSchedule::allIntervals) {
        if (interval == Interval::custom) picker->insertSeparator(picker->count());
        picker->addItem(qText(intervalTitle(interval)), int(interval));
    }
    return picker;
}

QComboBox* makeDaysPicker() {
    auto* picker = hiddenLabel(named(new QComboBox, "days"), text("Repeat"));
    for (size_t index = 0; index < Days::allCases.size(); ++index) {
        // The data is the position in allCases, not the row in the picker. A case at position 3
        // with one separator before it sits in row 4 but still carries 3.
        picker->addItem(qText(daysTitle(Days::allCases[index]).value_or(std::string())), int(index));
        if (Days::allCases[index].kind == Days::Kind::weekdays) picker->insertSeparator(picker->count());
    }
    return picker;
}

// The picker's entry of the stored days; none for a day it does not offer.
int daysIndex(const QComboBox& picker, const Days& days) {
    const auto found = std::find(Days::allCases.begin(), Days::allCases.end(), days);
    // The -1 leaves the picker without a current entry when it is passed to setCurrentIndex.
    if (found == Days::allCases.end()) return -1;
    return picker.findData(int(found - Days::allCases.begin()));
}

// When a label is passed it takes the place of the title, which is then unused; the callers pass
// an empty one.
QWidget* labelLine(const std::string& title, QWidget* control, QLabel* label = nullptr) {
    auto* line = new Line(Qt::AlignVCenter);
    line->add(label ? label : makeText(title), 0).addSpace(leastGap).add(control);
    return line;
}

QLabel* secondaryText(const char* name) {
    auto* label = named(makeText({}, TextStyle::body, Tint::secondary), name);
    label->setWordWrap(false);
    return label;
}

QPushButton* button(const char* name, const std::string& title) {
    return named(new QPushButton(qText(title)), name);
}

// The focused view inside `view` by name, when there is one.
QString focusedName(const QWidget& view) {
    QWidget* focused = QApplication::focusWidget();
    return focused && view.isAncestorOf(focused) ? focused->objectName() : QString();
}

void refocus(QWidget& view, const QString& name) {
    if (name.isEmpty()) return;
    if (auto* again = view.findChild<QWidget*>(name)) again->setFocus();
}

}  // namespace

SubscriptionsTabView::SubscriptionsTabView(RulesTab& tab, QWidget* parent)
    : QWidget(parent),
      tab(tab),
      column(new QVBoxLayout(this)),
      modelRefresh(tab.model, [this] { refresh(); }),
      tabRefresh(tab, [this] { refresh(); }) {
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    // The first fill, so the view has its boxes as soon as it is constructed.
    refresh();
}

std::vector<Box*> SubscriptionsTabView::boxes() const {
    std::vector<Box*> all;
    // at() throws for an unknown id, so this relies on showSubscriptions having made an entry in
    // `shown` for every id in `order`.
    for (const auto& id : order) all.push_back(shown.at(id).box);
    all.push_back(subscribeBox);
    return all;
}

void SubscriptionsTabView::refresh() {
    showSubscriptions();
    showSubscribeBox();
}

// Works in two stages: first the boxes are made to match the items in number, order and shape,
// then the values are written into them, whether new or kept.
void SubscriptionsTabView::showSubscriptions() {
    const auto& items = tab.pageSubscriptions().get();
    std::vector<platform::UUID> ids;
    for (const auto& item : items) ids.push_back(item.id);
    // Any addition, removal or move drops the boxes altogether. Going from A, B to B deletes both
    // and builds B anew at position 0, so a kept box never stands at a wrong place in the column.
    if (ids != order) {
        for (auto& [id, box] : shown) delete box.box;
        shown.clear();
        order = ids;
    }
    // Read once before the loop, so the boxes are worded against the same moment.
    const platform::Date now = platform::now();
    const Calendar calendar = Calendar::current();
    const std::string language = appLanguage();
    for (size_t index = 0; index < items.size(); ++index) {
        const SubscriptionItem& item = items[index];
        // These conditions must match those in buildBox and fillLines, or a box would keep lines
        // it should lose. The first item, with no change, two removed addresses and a custom
        // interval, gives true, false, true, true.
        const Shape shape{index == 0, item.change.has_value(), item.removed >= 1,
                          item.schedule.interval == Interval::custom};
        // For a new id this creates an entry with a null box, which leads to the building below.
        Shown& place = shown[item.id];
        if (!place.box || place.shape != shape) {
            QString focus;
            // Read before the old box is deleted, since the focused widget goes with it. The new
            // box uses the same names, so the name is enough to find its counterpart.
            if (place.box) focus = focusedName(*place.box);
            Box* made = buildBox(item, index == 0);
            // The new box goes in at the item's index and pushes the old one down by one; deleting
            // the old one then restores the positions of the boxes after it.
            column->insertWidget(int(index), made);
            delete place.box;
            place = {made, shape};
            refocus(*made, focus);
        }
        Box& box = *place.box;
        const SubscriptionLines lines = subscriptionLines(item, now, calendar, language);
        // Looked up as a QLabel because MiddleElided has no Q_OBJECT macro of its own. The cast
        // holds because fillLines gives this name to a MiddleElided.
        static_cast<MiddleElided*>(box.findChild<QLabel*>("address"))->setFullText(qText(lines.address));
        auto* status = box.findChild<QLabel*>("status");
        status->setVisible(lines.status.has_value());
        status->setText(qText(lines.status.value_or(std::string())));
        status->setToolTip(qText(lines.statusDetail.value_or(std::string())));
        setTint(*status, lines.failed ? Tint::red : Tint::secondary);
        auto* schedule = box.findChild<QLabel*>("schedule");
        schedule->setVisible(lines.schedule.has_value());
        schedule->setText(qText(lines.schedule.value_or(std::string())));
        // setChecked does not emit clicked, so showing the stored value does not write it back.
        box.findChild<QAbstractButton*>("enabled")->setChecked(item.enabled);
        // The optional lines are looked up with a null check, since a box has them only when its
        // shape says so.
        if (auto* change = box.findChild<QLabel*>("change")) change->setText(qText(lines.change.value_or(std::string())));
        if (auto* excluded = box.findChild<QLabel*>("excluded"))
            excluded->setText(qText(lines.excluded.value_or(std::string())));
        auto* interval = box.findChild<QComboBox*>("interval");
        // The picker is connected through activated, which reports user choices only, so no signal
        // blocker is needed here.
        interval->setCurrentIndex(interval->findData(int(item.schedule.interval)));
        if (auto* days = box.findChild<QComboBox*>("days")) days->setCurrentIndex(daysIndex(*days, item.schedule.days));
        if (auto* time = box.findChild<QTimeEdit*>("time")) {
            const auto wall = calendar.wallTime(pickerTime(item.schedule, now, calendar));
            // Unlike activated, timeChanged is also emitted for changes made by code. Without the
            // blocker, showing the time would write it into the subscription as if the user had
            // chosen it.
            const QSignalBlocker quiet(time);
            if (wall) time->setTime(QTime(wall->hour, wall->minute));
        }
        box.findChild<QPushButton*>("entries")->setEnabled(item.updated.has_value());
    }
}

Box* SubscriptionsTabView::buildBox(const SubscriptionItem& item, bool first) {
    auto* box = new Box({.note = first ? std::optional(subscriptionsExplanation()) : std::nullopt});
    fillLines(*box, item);
    return box;
}

// Creates the widgets and their connections but leaves the changing texts empty; showSubscriptions
// fills them right after the box is built.
void SubscriptionsTabView::fillLines(Box& box, const SubscriptionItem& item) {
    // The handlers outlive this call, and `item` is a reference into a list that may be replaced,
    // so they capture the id by value and look the item up again when they run.
    const platform::UUID id = item.id;
    RulesTab& page = tab;
    const auto current = [&page, id]() -> std::optional<SubscriptionItem> {
        const auto& items = page.pageSubscriptions().get();
        const auto found = std::find_if(items.begin(), items.end(), [&](const auto& each) { return each.id == id; });
        return found == items.end() ? std::nullopt : std::optional(*found);
    };
    const auto write = [&page, id](const std::function<void(SubscriptionItem&)>& change) {
        page.writeSubscription(id, change);
    };

    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* texts = new QWidget;
    auto* stack = new QVBoxLayout(texts);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    auto* address = named(new MiddleElided, "address");
    address->setFont(monospacedBody());
    stack->addWidget(address);
    for (const char* name : {"status", "schedule"}) {
        QLabel* line = named(makeText({}, TextStyle::subheadline, Tint::secondary), name);
        stack->addWidget(line);
    }
    auto* enabled = named(new Toggle, "enabled");
    enabled->setText(qText(text("Use Subscription")));
    enabled->setAccessibleName(qText(text("Use Subscription")));
    enabled->setToolTip(qText(text("Use Subscription")));
    // The handlers use the control itself as context object, so the connection ends when the box
    // is deleted.
    QObject::connect(enabled, &Toggle::clicked, enabled, [write](bool on) {
        write([on](SubscriptionItem& changed) { changed.enabled = on; });
    });
    // The texts take the width the switch leaves; an aligned item would
    // keep to its own size.
    row->addWidget(texts, 1);
    row->addSpacing(leastGap);
    row->addWidget(enabled, 0, Qt::AlignTop);
    box.addRow(header);

    if (item.change) {
        auto* restore = button("restore", text("Restore Previous Version…"));
        QObject::connect(restore, &QPushButton::clicked, restore, [&page, id] {
            // Without a bridge the click does nothing.
            if (const auto actions = page.bridge()) actions->confirmRestorePrevious(id);
        });
        box.addRow(labelLine({}, restore, secondaryText("change")));
    }
    if (item.removed >= 1) {
        auto* returnAll = button("returnAll", text("Return All"));
        QObject::connect(returnAll, &QPushButton::clicked, returnAll, [&page, current] {
            // Takes the item as it is at the click, not as it was when the box was built; nothing
            // happens when the subscription is gone.
            if (const auto now = current()) page.returnAll(*now);
        });
        box.addRow(labelLine({}, returnAll, secondaryText("excluded")));
    }

    auto* interval = makeIntervalPicker();
    QObject::connect(interval, &QComboBox::activated, interval, [interval, write](int index) {
        const auto chosen = Interval(interval->itemData(index).toInt());
        write([chosen](SubscriptionItem& changed) { changed.schedule.interval = chosen; });
    });
    box.addRow(labelLine(text("Auto-Refresh"), interval));

    // Choosing the custom interval changes the box's shape, so the next refresh rebuilds it with
    // these two lines and returns the focus to the new interval picker.
    if (item.schedule.interval == Interval::custom) {
        auto* days = makeDaysPicker();
        QObject::connect(days, &QComboBox::activated, days, [days, write](int index) {
            // A separator can't be chosen by the user, so the data here is a position that
            // makeDaysPicker stored.
            const Days chosen = Days::allCases[size_t(days->itemData(index).toInt())];
            write([chosen](SubscriptionItem& changed) { changed.schedule.days = chosen; });
        });
        box.addRow(labelLine(text("Repeat"), days));

        auto* time = hiddenLabel(named(new QTimeEdit, "time"), text("Time"));
        time->setDisplayFormat(QLocale().timeFormat(QLocale::ShortFormat));
        QObject::connect(time, &QTimeEdit::timeChanged, time, [write](const QTime& chosen) {
            // Both numbers are read before the first write, so a refresh caused by writing the
            // hour can't alter the minute. An invalid time counts as 00:00.
            const int hour = chosen.isValid() ? chosen.hour() : 0;
            const int minute = chosen.isValid() ? chosen.minute() : 0;
            // Two writes, hour first.
            write([hour](SubscriptionItem& changed) { changed.schedule.hour = hour; });
            write([minute](SubscriptionItem& changed) { changed.schedule.minute = minute; });
        });
        box.addRow(labelLine(text("Time"), time));
    }

    auto* actions = new Line(Qt::AlignVCenter);
    auto* entries = button("entries", text("Subscription Addresses…"));
    QObject::connect(entries, &QPushButton::clicked, entries, [&page, current] {
        if (const auto now = current()) assignChanged(page.entriesShown, *now);
    });
    auto* update = button("update", text("Update Now"));
    QObject::connect(update, &QPushButton::clicked, update, [&page, id] {
        if (const auto bridge = page.bridge()) bridge->refreshLink(id, nullptr);
    });
    auto* unsubscribe = button("unsubscribe", text("Unsubscribe…"));
    QObject::connect(unsubscribe, &QPushButton::clicked, unsubscribe, [&page, id] {
        if (const auto bridge = page.bridge()) bridge->confirmUnsubscribe(id);
    });
    actions->add(entries).add(update).add(unsubscribe).addSpace();
    box.addRow(actions);
}

void SubscriptionsTabView::showSubscribeBox() {
    const bool none = tab.pageSubscriptions().get().empty();
    // An empty optional differs from both true and false, so the first call builds the box. After
    // that it is rebuilt just when the list becomes empty or stops being empty.
    if (subscribeNoted != none) {
        const QString focus = subscribeBox ? focusedName(*subscribeBox) : QString();
        // `field` and `error` point into this box and die with it; both are set anew below before
        // they are used again.
        delete subscribeBox;
        subscribeNoted = none;
        subscribeBox = new Box({.note = none ? std::optional(subscriptionsExplanation()) : std::nullopt});
        if (none) {
            auto* empty = new Line(Qt::AlignVCenter);
            empty->add(named(makeText(text("No subscriptions added."), TextStyle::body, Tint::secondary), "none"), 1);
            subscribeBox->addRow(empty);
        }
        auto* adding = new QWidget;
        auto* stack = new QVBoxLayout(adding);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(4);
        field = new AddField({.label = text("List address"),
                              .prompt = "https://example.com/blocklist.txt",
                              .button = text("Subscribe")},
                             [this] {
                                 // The text is stored in the tab before subscribing, so that
                                 // subscribe finds what the field shows.
                                 assignChanged(tab.newSubscription, field->text());
                                 tab.subscribe();
                             });
        field->field().setObjectName("link");
        // textEdited reports typing but not setText, so the setText at the end of this method does
        // not come back here. Keeping the typed text in the tab also lets it survive a rebuild of
        // the box.
        QObject::connect(&field->field(), &QLineEdit::textEdited, field,
                         [this](const QString& typed) { assignChanged(tab.newSubscription, typed.toStdString()); });
        stack->addWidget(field);
        stack->addWidget(new Note(
            text("Text files up to 8 MB are accepted. Addresses in the file are separated by line breaks, spaces or "
                 "commas.")));
        error = named(new ErrorText({}), "error");
        stack->addWidget(error);
        // Directly in the row, so the wrapped note is measured at the row's width.
        subscribeBox->addRow(adding);
        // Appended at the end, which keeps this box below the subscriptions; those are inserted by
        // index above it.
        column->addWidget(subscribeBox);
        refocus(*subscribeBox, focus);
    }
    field->setText(tab.newSubscription.get());
    error->setVisible(tab.subscribeError.get().has_value());
    error->setText(qText(tab.subscribeError.get().value_or(std::string())));
}

}  // namespace fenwarden
