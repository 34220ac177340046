/*
 * Shows one settings page at a time under a header, and swaps both when the navigation turns to
 * another page. Changes in the model or the navigation both end in refresh(), which rebuilds the
 * page through showPage() when the navigation's page differs from the one shown, then brings the
 * title and the chosen tab up to date. The column a page reports comes in through reportColumn(),
 * and placeHeader() combines it with the width to place the header.
 */
#include "Fenwarden/SettingsWindow/Views/SettingsDetail.h"

#include "Fenwarden/Controls/Views/SegmentedPicker.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/SettingsWindow/Views/PageHeader.h"
#include "Fenwarden/SettingsWindow/Views/PageViews.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

SettingsDetail::SettingsDetail(UIModel& model, SettingsNavigation& navigation, PageServices& services, QWidget* parent)
    : QWidget(parent),
      model(model),
      navigation(navigation),
      services(services),
      headerRow(new QWidget(this)),
      layout(new QVBoxLayout(this)),
      shown(navigation.page.get()),
      modelRefresh(model, [this] { refresh(); }),
      navigationRefresh(navigation, [this] { refresh(); }) {
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(headerRow);
    showPage(shown);
}

void SettingsDetail::showPage(SettingsPage page) {
    shown = page;
    delete pageHeader;
    // makeTabPicker() sets this again only for the two list pages. On the others it has to stay
    // null, because refresh() takes a non-null pointer as the sign that there is a picker to
    // update.
    tabs = nullptr;
    pageHeader = new PageHeader(title(page, model.listMode.get()), makeTabPicker(page), headerRow);
    pageHeader->show();
    headerRow->setFixedHeight(pageHeader->sizeHint().height());
    if (view) {
        layout->removeWidget(view);
        delete view;
    }
    view = makePageView(page, model, navigation, services);
    layout->addWidget(view, 1);
    placeHeader();
}

QWidget* SettingsDetail::makeTabPicker(SettingsPage page) {
    if (page != SettingsPage::list && page != SettingsPage::closed) return nullptr;
    const bool closed = page == SettingsPage::closed;
    const auto segment = [](std::string_view key, ListTab tab) {
        return std::pair{platform::localized(key), int(tab)};
    };
    std::vector<std::pair<std::string, int>> segments{segment("Addresses", ListTab::addresses)};
    if (closed) segments.push_back(segment("Programs", ListTab::programs));
    segments.push_back(segment("Subscriptions", ListTab::subscriptions));
    auto& bound = closed ? navigation.closedTab : navigation.listTab;
    // The lambda captures a reference to the navigation's own tab value, so the navigation must
    // outlive the picker. Choosing the tab already set writes nothing.
    tabs = new SegmentedPicker(platform::localized("View"), segments, int(bound.get()), [&bound](int chosen) {
        if (int(bound.get()) != chosen) bound = ListTab(chosen);
    });
    return tabs;
}

void SettingsDetail::refresh() {
    // The page turns first, so the title and tab below are those of the new page's header.
    if (navigation.page.get() != shown) showPage(navigation.page.get());
    pageHeader->setTitle(title(shown, model.listMode.get()));
    if (tabs) tabs->setChosen(int((shown == SettingsPage::closed ? navigation.closedTab : navigation.listTab).get()));
}

void SettingsDetail::reportColumn(const std::optional<PageColumnPlace>& reported) {
    const auto next = reportedColumn(placed, reported);
    if (next == placed) return;
    placed = next;
    placeHeader();
}

void SettingsDetail::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeHeader();
}

void SettingsDetail::placeHeader() {
    const HeaderFrame frame = headerFrame(shown, placed, width());
    // The header is in no layout, so its place is set by hand after each change of page, column or
    // width.
    pageHeader->setGeometry(int(frame.x), 0, int(frame.width), headerRow->height());
}

}  // namespace fenwarden
