#pragma once

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "Platform/Observation/Published.h"
#include "Platform/Observation/Subscription.h"

class QMenu;
class QScrollArea;

namespace fenwarden {

class EditableRow;

// The list of the settings pages: rows of one height, of which only those
// near the visible part exist, each with hover removal and a context menu.
// It scrolls to rows put into its flash set and draws those of its lit set
// on a plate; both sets empty themselves 2 s after they were set. Rows may
// be reordered by dragging. Items are known by their ids' text form; the
// owner keeps the items and changes them, the list never does.
class EditableList final : public QWidget {
public:
    using Ids = std::set<std::string>;

    struct Options {
        // False: a divider stands above the first row too.
        bool first = true;
        // Positive and finite.
        double rowHeight = 36;
        // Infinity: no limit.
        double most = std::numeric_limits<double>::infinity();
        std::function<void(const std::string& id)> remove{};
        // None: rows can be neither dragged nor dropped on.
        std::function<void(const std::string& dragged, const std::string& target)> reorder{};
        // Ids to scroll to; required.
        platform::Published<Ids>* flash = nullptr;
        // Ids drawn on a plate; none draws no plates.
        platform::Published<Ids>* lit = nullptr;
        // The content of the row at an index of the current items.
        std::function<QWidget*(size_t index)> row{};
        // Items shown before "Remove" in the row's menu.
        std::function<void(size_t index, QMenu& menu)> menu{};
    };

    explicit EditableList(Options options, QWidget* parent = nullptr);
    ~EditableList() override;

    // The items in display order. Rows already built keep their content.
    void setItems(std::vector<std::string> ids);
    // Builds the rows in view again with their current content, where they
    // are: the list keeps its place.
    void renewRows();
    void setFirst(bool first);

    // The row of `id` while it is built.
    EditableRow* rowOf(const std::string& id) const;
    size_t builtCount() const { return built.size(); }
    QScrollArea& scrollArea() { return *area; }
    // The row menu of the item at `index`: the owner's items, then "Remove".
    void fillMenu(size_t index, QMenu& menu);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutRows();
    static void dropRows(const std::map<std::string, EditableRow*>& rows);
    void scrolled(int offset);
    void scrollToReveal();
    void expireFlash(const Ids& set);
    void expireLit(const Ids& set);
    void showLit(const Ids& set, bool fade);
    void dropped(const std::string& dragged, const std::string& target);
    EditableRow* makeRow(size_t index);
    bool firstRow(size_t index) const;
    int margin() const;

    Options options;
    std::vector<std::string> items;
    Ids reveal;
    double top = 0;
    size_t target = 0;
    Ids litShown;
    std::map<std::string, EditableRow*> built;
    QScrollArea* area;
    QWidget* canvas;
    platform::SubscriptionBag watches;
};

}  // namespace fenwarden
