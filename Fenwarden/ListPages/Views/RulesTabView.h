#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QDialog>
#include <QMimeData>
#include <QPointer>
#include <QWidget>

#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Core/BridgeServices.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class Page;

// What the tabs bring to the frame of the list pages.
struct RulesTabParts {
    // Fills the page of a tab; `box` is the tab's box, the drop target.
    std::function<void(RulesTab& tab, Page& page, Box& box)> fill{};
    // Takes files dropped on the addresses or programs box and answers
    // whether the drop counts; none takes no drops.
    std::function<bool(RulesTab& tab, const std::vector<std::filesystem::path>& files)> dropFiles{};
    // The texts of the tab's box; none gives a box without texts.
    std::function<Box::Texts(RulesTab& tab)> boxTexts{};
    // The program rule sheet and the subscription entries sheet; `done`
    // closes them.
    std::function<QDialog*(RulesTab& tab, const ProgramRule& rule, std::function<void()> done, QWidget* parent)>
        ruleSheet{};
    std::function<QDialog*(RulesTab& tab, const SubscriptionItem& item, std::function<void()> done,
                           QWidget* parent)>
        entriesSheet{};
};

// The white or black list page, or "Always Blocked": the tab the window's
// navigation selects on a settings page, the sheets its state asks for, and
// file drops on the addresses and programs boxes. Edits register on the
// window's undo manager.
class RulesTabView final : public QWidget {
public:
    RulesTabView(UIModel& model, bool closed, SettingsNavigation& navigation, RulesTabParts parts = {},
                 QWidget* parent = nullptr);
    ~RulesTabView() override;

    RulesTab& state() { return *tab; }
    Box& box() { return *tabBox; }
    QDialog* ruleSheet() const { return openRule; }
    QDialog* entriesSheet() const { return openEntries; }
    // Whether the tab's box takes a drop of `data` now.
    bool takesDrop(const QMimeData& data) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void showTab();
    void showSheets();
    platform::Published<bool>* dropFlag() const;

    RulesTabParts parts;
    platform::Published<ListTab>& selected;
    std::unique_ptr<RulesTab> tab;
    Page* page = nullptr;
    Box* tabBox = nullptr;
    QPointer<QDialog> openRule;
    QPointer<QDialog> openEntries;
    ViewRefresh modelRefresh;
    ViewRefresh tabRefresh;
    ViewRefresh selectionRefresh;
};

}  // namespace fenwarden
