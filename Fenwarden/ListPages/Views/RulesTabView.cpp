/*
 * Holds one RulesTab and keeps the page, the drop target and the sheets in step with it. State
 * turns into view in refresh: another selected tab rebuilds the page, the drop flag marks the box,
 * and the rule or entries to show open and close their sheets. Event handlers and sheet callbacks
 * therefore mostly just set that state. The content comes from the callbacks in RulesTabParts,
 * which are checked before use, as any may be empty.
 */
#include "Fenwarden/ListPages/Views/RulesTabView.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QUrl>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/Page.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/Views/SheetPresenting.h"
#include "Fenwarden/PlatformUI/UndoManager.h"

namespace fenwarden {

namespace {

// Skips what isn't a local file: one file and one web link give one path, and links alone give an
// empty list, which takesDrop refuses.
std::vector<std::filesystem::path> droppedFiles(const QMimeData& data) {
    std::vector<std::filesystem::path> files;
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    }
    return files;
}

}  // namespace

RulesTabView::RulesTabView(UIModel& model, bool closed, SettingsNavigation& navigation, RulesTabParts given,
                           QWidget* parent)
    : QWidget(parent),
      parts(std::move(given)),
      selected(closed ? navigation.closedTab : navigation.listTab),
      tab(std::make_unique<RulesTab>(model, closed, selected.get(), [this] { return UndoManager::of(this); })),
      modelRefresh(model, [this] { refresh(); }),
      tabRefresh(*tab, [this] { refresh(); }),
      selectionRefresh(navigation, [this] { refresh(); }) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    showTab();
    refresh();
}

void RulesTabView::showTab() {
    // On the first call the pointer is null and nothing is deleted.
    delete page;
    page = new Page(this);
    tabBox = new Box(parts.boxTexts ? parts.boxTexts(*tab) : Box::Texts{});
    page->add(tabBox);
    layout()->addWidget(page);
    if (dropFlag() && parts.dropFiles) {
        tabBox->setAcceptDrops(true);
        tabBox->installEventFilter(this);
    }
    if (parts.fill) parts.fill(*tab, *page, *tabBox);
}

RulesTabView::~RulesTabView() {
    // The sheets work on `tab`, so they are closed here, while it still exists.
    closeSheet(openRule);
    closeSheet(openEntries);
}

platform::Published<bool>* RulesTabView::dropFlag() const {
    switch (tab->tab) {
    case ListTab::addresses: return &tab->dropOnSites;
    case ListTab::programs: return &tab->dropOnDenied;
    case ListTab::subscriptions: return nullptr;
    }
    return nullptr;
}

bool RulesTabView::takesDrop(const QMimeData& data) const {
    return dropFlag() && parts.dropFiles && !droppedFiles(data).empty();
}

bool RulesTabView::eventFilter(QObject* watched, QEvent* event) {
    if (watched != tabBox) return QWidget::eventFilter(watched, event);
    platform::Published<bool>* flag = dropFlag();
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        if (!takesDrop(*drag->mimeData())) return false;
        drag->acceptProposedAction();
        assignChanged(*flag, true);
        return true;
    }
    case QEvent::DragLeave: assignChanged(*flag, false); return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // Cleared before the checks, so that a refused drop doesn't leave the box marked either.
        assignChanged(*flag, false);
        if (!takesDrop(*drop->mimeData()) || !tab->bridge()) return false;
        if (!parts.dropFiles(*tab, droppedFiles(*drop->mimeData()))) return false;
        drop->acceptProposedAction();
        return true;
    }
    default: return QWidget::eventFilter(watched, event);
    }
}

void RulesTabView::refresh() {
    if (tab->tab != selected.get()) {
        // Set before showTab, which reads the tab to choose the texts, the drop flag and the
        // content.
        tab->tab = selected.get();
        showTab();
    }
    const platform::Published<bool>* flag = dropFlag();
    tabBox->setTargeted(flag && flag->get());
    showSheets();
}

void RulesTabView::showSheets() {
    const auto& rule = tab->ruleShown.get();
    if (!rule) closeSheet(openRule);
    if (rule && !openRule && parts.ruleSheet) {
        // Only clears the state; the refresh that follows finds no rule and closes the sheet
        // above. While a sheet is open, another rule doesn't replace it.
        const auto done = [this] { assignChanged(tab->ruleShown, std::nullopt); };
        openRule = presentSheet(parts.ruleSheet(*tab, *rule, done, this), done);
    }
    const auto& item = tab->entriesShown.get();
    if (!item) closeSheet(openEntries);
    if (item && !openEntries && parts.entriesSheet) {
        const auto done = [this] { assignChanged(tab->entriesShown, std::nullopt); };
        openEntries = presentSheet(parts.entriesSheet(*tab, *item, done, this), done);
    }
}

}  // namespace fenwarden
