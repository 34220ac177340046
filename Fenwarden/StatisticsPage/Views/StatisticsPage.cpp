/*
 * Puts the statistics page together and keeps it in step with the model and the navigation. The
 * constructor builds two alternative views, one for statistics that are off and one for the data,
 * with the settings below them. User actions change the model or the tab, and refresh() then
 * redraws everything from them. It first lets the tab react to changed choices, then computes one
 * summary for the cards, the chart and the lists, and finally passes the tab's state on to the
 * feed.
 */
#include "Fenwarden/StatisticsPage/Views/StatisticsPage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Controls/Views/SegmentedPicker.h"
#include "Fenwarden/Controls/Views/SwitchLine.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/PlatformUI/QtText.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsCards.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsListsView.h"
#include "Fenwarden/StatisticsPage/Views/StatisticsLook.h"
#include "Fenwarden/StatisticsPage/Views/TrafficChart.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int padding = 20;
constexpr int offPadding = 70;
constexpr int offTextWidth = 440;

// Installs the layout on its owner and clears the margins that the style would otherwise add.
QVBoxLayout* column(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

// The last values start out as the current ones, so the first refresh() takes nothing for a change
// and resets nothing. lastList asks the tab and therefore needs it to be initialised first. The
// feed's callback locks the model's actions whenever it runs instead of keeping hold of them.
StatisticsPage::StatisticsPage(UIModel& model, SettingsNavigation& navigation, QWidget* parent)
    : QWidget(parent),
      model(model),
      navigation(navigation),
      tab(model, navigation.shown.get()),
      lastPeriod(model.trafficPeriod.get()),
      lastSelected(model.trafficSelected.get()),
      lastRoute(model.trafficRoute.get()),
      lastList(tab.effectiveList()),
      feed([&model]() -> std::shared_ptr<TrafficRequests> { return model.actions.lock(); }),
      modelRefresh(model, [this] { refresh(); }),
      navigationRefresh(navigation, [this] { refresh(); }) {
    auto* layout = column(this, 0);
    scroller = new Page(this);
    layout->addWidget(scroller);
    // The cast relies on the column of Page having a vertical box layout. Its margins and spacing
    // go to zero because main and settings bring their own.
    auto* sections = static_cast<QVBoxLayout*>(scroller->column().layout());
    sections->setContentsMargins(0, 0, 0, 0);
    sections->setSpacing(0);

    main = new QWidget;
    auto* mainLayout = column(main, 0);
    // Both views are built once and stay in main; refresh() shows one and hides the other.
    off = makeOffView();
    data = makeDataView();
    mainLayout->addWidget(off);
    mainLayout->addWidget(data);
    scroller->add(main);
    settings = makeSettings();
    scroller->add(settings);
    // Comes last because it touches the widgets of both views and of the settings.
    refresh();
}

QWidget* StatisticsPage::makeOffView() {
    auto* view = new QWidget;
    auto* stack = column(view, 10);
    stack->setContentsMargins(0, offPadding, 0, offPadding);
    auto* symbol = new SymbolView("chart.bar.xaxis", 40, Tint::secondary);
    stack->addWidget(symbol, 0, Qt::AlignHCenter);
    QLabel* title = makeText(platform::localized("Traffic statistics are off"), TextStyle::title2);
    title->setAlignment(Qt::AlignCenter);
    stack->addWidget(title);
    QLabel* text = makeText(platform::localized("With the statistics on, each program's traffic is counted separately "
                                                "for the direct and the secure connection. The data is kept only on "
                                                "this device."),
                            TextStyle::body, Tint::secondary);
    text->setAlignment(Qt::AlignCenter);
    text->setMaximumWidth(offTextWidth);
    // At most 440 wide, in the middle: the spaces beside it share what is left.
    auto* middle = new QHBoxLayout;
    // The stretch of 0 lets the text grow first, up to its maximum: in a width of 600 it takes
    // 440, and about 80 stay free on each side.
    middle->addStretch(0);
    middle->addWidget(text, 1);
    middle->addStretch(0);
    stack->addLayout(middle);
    turnOnButton = new QPushButton(qText(platform::localized("Turn On Statistics")));
    // Only the model is changed here. The switch from this view to the data follows in refresh().
    connect(turnOnButton, &QPushButton::clicked, this, [this] { model.trafficStatistics = true; });
    stack->addSpacing(6);
    stack->addWidget(turnOnButton, 0, Qt::AlignHCenter);
    return view;
}

// Builds the parts from top to bottom: the note on paused recording, the period row, the totals,
// the chart and the lists. They stay empty until refresh() fills them.
QWidget* StatisticsPage::makeDataView() {
    auto* view = new QWidget;
    auto* stack = column(view, 12);

    paused = new QWidget;
    auto* pausedLine = new QHBoxLayout(paused);
    pausedLine->setContentsMargins(0, 0, 0, 0);
    pausedLine->setSpacing(8);
    pausedLine->addWidget(new SymbolView("pause.circle.fill", 14, Tint::secondary));
    pausedLine->addWidget(makeText(platform::localized("Recording of the statistics is off. The data collected "
                                                       "earlier is shown."),
                                   TextStyle::callout, Tint::secondary),
                          1);
    stack->addWidget(paused);

    periods = new QWidget;
    auto* periodLine = new QHBoxLayout(periods);
    periodLine->setContentsMargins(0, 0, 0, 0);
    periodLine->setSpacing(12);
    std::vector<std::pair<std::string, int>> segments;
    for (const TrafficPeriod period : allTrafficPeriods) segments.emplace_back(title(period), int(period));
    periodChoice = new SegmentedPicker(platform::localized("Period"), segments, int(model.trafficPeriod.get()),
                                       [this](int value) { model.trafficPeriod = TrafficPeriod(value); });
    periodLine->addWidget(periodChoice);
    wholePeriodButton = new QPushButton(qText(platform::localized("Whole Period")));
    // Clearing the selection brings the page back to the whole period, and the button then hides
    // itself at the next refresh.
    connect(wholePeriodButton, &QPushButton::clicked, this, [this] { model.trafficSelected = std::nullopt; });
    periodLine->addWidget(wholePeriodButton);
    periodLine->addStretch(1);
    stack->addWidget(periods);

    auto* totalsLine = new QHBoxLayout;
    totalsLine->setSpacing(8);
    // A reference to the pointer, so that the loop fills the array itself. The order of the cards
    // is the order in which refresh() hands out the tab's totals.
    for (Total*& card : totals) {
        card = new Total;
        totalsLine->addWidget(card, 1);
    }
    stack->addLayout(totalsLine);

    auto* chartCard = new Card;
    auto* inset = column(chartCard, 0);
    inset->setContentsMargins(12, 12, 12, 12);
    // The chart reports the start of a bucket and does not keep the selection itself; it gets that
    // back through setData().
    trafficChart = new TrafficChart([this](platform::Date start) { tab.toggleSelection(start); });
    inset->addWidget(trafficChart);
    stack->addWidget(chartCard);

    // The view keeps a reference to the page's tab. Its callback redraws the whole page, because
    // showing more rows also changes the heights around the list.
    listsView = new StatisticsListsView(tab, [this] { refresh(); });
    stack->addWidget(listsView);
    return view;
}

// The settings stand outside the two views, so they can show below either one.
QWidget* StatisticsPage::makeSettings() {
    auto* section = new QWidget;
    auto* stack = column(section, 8);
    stack->setContentsMargins(padding, 18, padding, padding);
    auto* box = new Box({});
    recordingSwitch = new SwitchLine(
        {platform::localized("Traffic statistics"),
         platform::localized("Each program's traffic is counted separately for the direct and the secure connection.")},
        model.trafficStatistics.get(), [this](bool on) { model.trafficStatistics = on; });
    addressesSwitch = new SwitchLine(
        {platform::localized("Addresses"),
         platform::localized("For each program, the addresses it connected to are counted.")},
        model.addressStatistics.get(), [this](bool on) { model.addressStatistics = on; });
    box->addRow(recordingSwitch);
    box->addRow(addressesSwitch);
    stack->addWidget(box);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    auto* notes = new QVBoxLayout;
    notes->setSpacing(4);
    notes->addWidget(new Note(platform::localized("The statistics are kept on this device for 12 months. Turning them "
                                                  "off stops the recording and doesn't delete the data collected.")));
    // Empty for now; refresh() sets the text and hides the label when there is no note.
    proxyLabel = new Note("");
    notes->addWidget(proxyLabel);
    footer->addLayout(notes, 1);
    clear = new QPushButton(qText(platform::localized("Clear Statistics…")));
    connect(clear, &QPushButton::clicked, this, [this] { tab.clearStatistics(); });
    // Keeps the button level with the first note however many lines the notes take.
    footer->addWidget(clear, 0, Qt::AlignTop);
    stack->addLayout(footer);
    return section;
}

// The resets of the period row act while it shows, those of the lists while
// they show: a change made meanwhile is not one they saw.
void StatisticsPage::applyResets() {
    // Reads what the previous refresh() left visible, so this has to run before the visibility is
    // set anew. isHidden() is used since it does not depend on the page being on screen.
    const bool periodShown = !data->isHidden();
    const bool listsShown = periodShown && !listsView->isHidden();
    if (periodShown && model.trafficPeriod.get() != lastPeriod) tab.periodChanged();
    if (periodShown && model.trafficSelected.get() != lastSelected) tab.selectionChanged();
    if (listsShown && model.trafficRoute.get() != lastRoute) tab.routeChanged();
    if (listsShown && tab.effectiveList() != lastList) tab.effectiveListChanged();
    // Stored even when nothing was reset, so a change made while a part was hidden is not reported
    // once the part shows again. The values are read after the resets and so include what those
    // changed.
    lastPeriod = model.trafficPeriod.get();
    lastSelected = model.trafficSelected.get();
    lastRoute = model.trafficRoute.get();
    lastList = tab.effectiveList();
}

// Redraws the page from the model and the tab, and can be called at any time after the constructor
// has built the widgets. The order matters: resets first, then visibility, contents, heights and
// the feed.
void StatisticsPage::refresh() {
    tab.shown = navigation.shown.get();
    applyResets();
    const auto state = tab.displayState();
    const bool isOff = state == StatisticsTab::DisplayState::off;
    const bool recordingOn = model.trafficStatistics.get();
    off->setVisible(isOff);
    data->setVisible(!isOff);
    // Above the settings the data view needs no bottom margin, because that section starts with 18
    // of its own. The view for statistics that are off keeps the full 20.
    main->layout()->setContentsMargins(padding, padding, padding, isOff ? padding : 0);
    // With recording off and no data there is nothing to set or clear, and the button of the off
    // view is the way to turn recording on.
    settings->setVisible(recordingOn || tab.hasData());

    paused->setVisible(!recordingOn);
    periodChoice->setChosen(int(model.trafficPeriod.get()));
    wholePeriodButton->setVisible(tab.selection().has_value());
    // Taken once and shared, so that the cards, the chart and the lists show figures of the same
    // moment.
    const stats::Summary summary = tab.summary();
    const auto cards = tab.totals(summary);
    // The tab must not return more totals than the page has cards.
    for (size_t index = 0; index < cards.size(); ++index) totals[index]->setTotal(cards[index]);
    trafficChart->setData(summary, model.trafficPeriod.get(), tab.selection(), tab.noTrafficText());
    listsView->setVisible(!isOff && !summary.programs.empty());
    // A hidden list is left as it was. The refresh that shows it again also fills it, so old rows
    // are not seen.
    if (!listsView->isHidden()) listsView->refresh(summary);

    recordingSwitch->setOn(recordingOn);
    addressesSwitch->setOn(model.addressStatistics.get());
    // While recording is off the switch cannot be used but still shows the stored choice.
    addressesSwitch->setEnabled(recordingOn);
    const auto note = tab.proxyNote();
    proxyLabel->setVisible(note.has_value());
    proxyLabel->setText(qText(note.value_or("")));
    clear->setEnabled(tab.hasData());

    // A layout keeps each part's height for a width until the part says it
    // changed, and parts whose insides changed do not say so: each one is
    // laid out and announced from the inside out.
    for (QWidget* part : {listsView->rows().parentWidget(), static_cast<QWidget*>(listsView), data, main, settings}) {
        // Running the layout first gives the part its new size hint, and announcing it afterwards
        // makes the layout around it drop the old one. The card around the rows comes first, then
        // the lists, the data view and main, since each of these contains the one before.
        part->layout()->activate();
        part->updateGeometry();
    }

    // Comes after the resets, so the feed gets the state that the page now shows.
    feed.update(tab.feedState());
}

}  // namespace fenwarden
