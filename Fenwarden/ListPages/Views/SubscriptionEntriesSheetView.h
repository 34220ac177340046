#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QDialog>

#include "Fenwarden/ListPages/SubscriptionEntriesSheet.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

class QLabel;
class QListView;
class QPushButton;

namespace fenwarden {

class SearchField;

// The shown entries as checkable rows in their readable form; a tick
// changes the subscription at once.
class SubscriptionEntriesModel final : public QAbstractListModel {
public:
    explicit SubscriptionEntriesModel(SubscriptionEntriesSheet& sheet, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // The sheet changed: new matches are shown from the top, a tick in place.
    void reload();

private:
    SubscriptionEntriesSheet& sheet;
    std::vector<std::string> shown;
};

// The window-modal sheet of one subscription's entries.
class SubscriptionEntriesSheetView final : public QDialog {
public:
    SubscriptionEntriesSheetView(UIModel& model, const SubscriptionItem& item, std::function<void()> done,
                                 QWidget* parent = nullptr,
                                 SubscriptionEntriesSheet::Matcher match = nullptr);

    SubscriptionEntriesSheet& state() { return sheet; }
    SearchField& searchField() { return *searchBox; }
    QListView& list() { return *rows; }
    QLabel& note() { return *noteLabel; }
    QPushButton& doneButton() { return *finish; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    SubscriptionEntriesSheet sheet;
    SubscriptionEntriesModel* entries;
    SearchField* searchBox;
    QListView* rows;
    QLabel* noteLabel;
    QPushButton* finish;
    bool loaded = false;
    ViewRefresh sheetRefresh;
};

}  // namespace fenwarden
