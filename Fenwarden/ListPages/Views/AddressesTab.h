#pragma once

#include <string>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/Core/ListEntry.h"
#include "Fenwarden/PlatformUI/ViewRefresh.h"

namespace fenwarden {

class AddField;
class AddNote;
class Box;
class EditableList;
class Page;
class RulesTab;
class SearchField;

// One address of the list, or its editor while it is edited.
class EntryRow final : public QWidget {
public:
    static constexpr const char* editorName = "entryEditor";

    EntryRow(RulesTab& tab, const ListEntry& entry);

private:
    void refresh();
    QWidget* makeEditor();

    RulesTab& tab;
    const std::string value;
    QHBoxLayout* row;
    QWidget* shown = nullptr;
    QLineEdit* editField = nullptr;
    QLabel* also;
    ViewRefresh tabRefresh;
    ViewRefresh modelRefresh;
};

// The addresses tab inside the page's box: the search and the list (or the
// note in its place), the add field with its note, and the footer with
// import, export, clearing and the count.
class AddressesTab final : public QWidget {
    Q_OBJECT

public:
    AddressesTab(RulesTab& tab, Box& box);

    static void fill(RulesTab& tab, Page& page, Box& box);

    SearchField* search() const { return searchField; }
    // None while a note stands in its place.
    EditableList* list() const { return shownList; }
    QLabel& message() const { return *messageLabel; }
    // The editor of the entry being edited, while it is shown.
    QLineEdit* editor() const;
    AddField& addField() const { return *adding; }
    AddNote& note() const { return *addNote; }
    QPushButton& clearButton() const { return *clearing; }
    QLabel& count() const { return *countLabel; }

private:
    void refresh();
    void showArea();
    void showList(const std::vector<ListEntry>& entries);
    QWidget* makeRow(const ListEntry& entry);
    QWidget* makeAddBlock();
    QWidget* makeFooter();

    RulesTab& tab;
    Box& box;
    SearchField* searchField;
    EditableList* shownList = nullptr;
    std::string listIdentity;
    std::vector<ListEntry> shown;
    QLabel* messageLabel;
    AddField* adding = nullptr;
    AddNote* addNote = nullptr;
    QPushButton* clearing = nullptr;
    QLabel* countLabel = nullptr;
    ViewRefresh modelRefresh;
    ViewRefresh tabRefresh;
};

}  // namespace fenwarden
