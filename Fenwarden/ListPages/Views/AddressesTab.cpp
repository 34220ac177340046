/*
 * Builds the addresses tab as three rows of a box (search with list or note, add field, footer)
 * and fills them from the state in RulesTab. User actions go to RulesTab or into its observable
 * values, and refresh() reads that state back into the widgets. showArea() decides between list
 * and note, and showList() keeps one EditableList for as long as the query stays the same. The
 * rows are EntryRow widgets, which refresh themselves and swap between a label and an editor.
 */
#include "Fenwarden/ListPages/Views/AddressesTab.h"

#include <algorithm>

#include <QAction>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QShortcut>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/Box.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/Line.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Core/ModelAssign.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/ListPages/RulesTab.h"
#include "Fenwarden/ListPages/Views/AddNote.h"
#include "Fenwarden/ListPages/Views/EditableList.h"
#include "Fenwarden/ListPages/Views/ElidedLabel.h"
#include "FenwardenRules/SiteLists/SiteList.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr double rowHeight = 36;
constexpr double mostHeight = 360;

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

// The system's fixed-pitch font comes with a size of its own, so it takes the size of body text;
// label and editor share this font and match when one replaces the other.
QFont monospacedBody() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(textFont(TextStyle::body).pointSizeF());
    return font;
}

}  // namespace

AddressesTab::AddressesTab(RulesTab& tab, Box& box)
    : tab(tab),
      box(box),
      modelRefresh(tab.model, [this] { refresh(); }),
      tabRefresh(tab, [this] { refresh(); }) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // this->tab names the member: the constructor's parameter of the same name hides it and is not
    // captured.
    searchField = new SearchField(platform::localized("Search"), [this](const std::string& typed) {
        assignChanged(this->tab.search, typed);
    });
    searchField->setAccessibleName(text("Search"));
    column->addWidget(searchField);
    messageLabel = makeText({}, TextStyle::body, Tint::secondary, this);
    column->addWidget(messageLabel);
    box.addRow(this);
    box.addRow(makeAddBlock());
    box.addRow(makeFooter());
    // Comes last because refresh() uses the add field, its note, the clear button and the count
    // label without a null check, and makeAddBlock() and makeFooter() create them.
    refresh();
}

// The constructor puts the new tab into the box itself, so the pointer is not kept here.
void AddressesTab::fill(RulesTab& tab, Page&, Box& box) { new AddressesTab(tab, box); }

QWidget* AddressesTab::makeAddBlock() {
    auto* block = new QWidget;
    auto* stack = new QVBoxLayout(block);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    const std::string prompt =
        joinList({"example.com", "192.0.2.0/24"}, platform::localized("%1$@ or %2$@"));
    adding = new AddField({platform::localized("Address"), prompt, platform::localized("Add")},
                          [this] {
                              // addEntries() takes no argument, so the field's text has to be in
                              // newEntry before the call.
                              assignChanged(tab.newEntry, adding->text());
                              tab.addEntries();
                          });
    // textEdited reports the user's typing but not setText(), so text that refresh() puts into the
    // field does not come back through typeEntry().
    connect(&adding->field(), &QLineEdit::textEdited, this,
            [this](const QString& typed) { tab.typeEntry(typed.toStdString()); });
    addNote = new AddNote;
    stack->addWidget(adding);
    stack->addWidget(addNote);
    return block;
}

QWidget* AddressesTab::makeFooter() {
    auto* footer = new Line;
    auto* importing = new QPushButton(text("Import…"));
    auto* exporting = new QPushButton(text("Export…"));
    clearing = new QPushButton(text("Clear…"));
    connect(importing, &QPushButton::clicked, this, [this] { tab.importFile(); });
    connect(exporting, &QPushButton::clicked, this, [this] { tab.exportList(); });
    connect(clearing, &QPushButton::clicked, this, [this] { tab.clearList(); });
    countLabel = makeText({}, TextStyle::body, Tint::secondary);
    keepOnOneLine(*countLabel);
    footer->add(importing).add(exporting).add(clearing).addSpace().add(countLabel);
    return footer;
}

// Runs after changes of the model or the tab, in no set order, so it derives each widget's state
// anew instead of applying differences.
void AddressesTab::refresh() {
    if (QLabel* note = box.note()) note->setText(QString::fromStdString(tab.availabilityNote()));
    showArea();
    // Setting a line edit's text moves its cursor to the end, so a field that already holds the
    // right text is left alone while the user types.
    if (adding->text() != tab.newEntry.get()) adding->setText(tab.newEntry.get());
    addNote->show(tab.added.get());
    // Counts the whole list and not just the search hits: a query without hits leaves the count
    // and the clear button as they were. The cast fits the 64-bit integer that %lld expects.
    const auto count = int64_t(tab.entries().size());
    clearing->setEnabled(count > 0);
    countLabel->setText(QString::fromStdString(localizedFormat("%lld addresses", count)));
    keepOnOneLine(*countLabel);
    // showArea() has run by now, so an editor in a newly built list is found too. With no editor
    // built yet the flag stays set, and a later refresh gives the focus.
    if (QLineEdit* field = editor(); field && tab.editFocused.get()) {
        field->setFocus();
        // Focused once: the editor stays open when the focus moves on.
        assignChanged(tab.editFocused, false);
    }
}

void AddressesTab::showArea() {
    const bool searching = tab.searchShown();
    searchField->setVisible(searching);
    if (searching) searchField->showText(tab.search.get());
    const std::string query = tab.query();
    std::optional<std::string> note;
    std::vector<ListEntry> entries;
    if (tab.entries().empty() && !searching) {
        note = platform::localized("The list is empty. Add an address or import a list from a file.");
    } else if (entries = tab.shownEntries(); !entries.empty()) {
        note = std::nullopt;
    } else if (query.empty()) {
        note = platform::localized("The list is empty. Add an address or import a list from a file.");
    } else if (const auto cover = tab.coveringEntry()) {
        note = localizedFormat("%1$@ is on the list as part of %2$@.", cover->query, SiteList::readable(cover->entry));
    } else if (const auto link = tab.coveringSubscription()) {
        note = localizedFormat("%1$@ is in the subscription %2$@.", query, *link);
    } else {
        note = platform::localized("Nothing found.");
    }
    messageLabel->setVisible(note.has_value());
    if (note) messageLabel->setText(QString::fromStdString(*note));
    // List and note exclude each other: with a note set, the empty vector makes showList() delete
    // the list.
    showList(note ? std::vector<ListEntry>{} : entries);
}

// Keeps the present list, and with it the scroll position, while the query is unchanged. An empty
// result removes the list, and editor() then returns null.
void AddressesTab::showList(const std::vector<ListEntry>& entries) {
    // A new query starts a fresh list, scrolled to its top.
    const std::string identity = tab.query();
    if (entries.empty() || identity != listIdentity) {
        delete shownList;
        shownList = nullptr;
    }
    // Has to precede setItems(), which builds rows through the row callback: that reads this
    // vector by index, and an old one would give wrong entries or make at() throw.
    shown = entries;
    listIdentity = identity;
    if (entries.empty()) return;
    if (!shownList) {
        shownList = new EditableList({.first = !tab.searchShown(),
                                      .rowHeight = rowHeight,
                                      .most = mostHeight,
                                      .remove = [this](const std::string& value) { tab.removeEntry(value); },
                                      .flash = &tab.litEntries,
                                      .row = [this](size_t index) { return makeRow(shown.at(index)); },
                                      .menu =
                                          [this](size_t index, QMenu& menu) {
                                              // Copied now, because the index may stand for
                                              // another entry by the time the action is triggered.
                                              const std::string value = shown.at(index).value;
                                              menu.addAction(text("Edit Address"), this,
                                                             [this, value] { tab.startEditing(value); });
                                              menu.addAction(text("Copy Address"), this, [value] {
                                                  QGuiApplication::clipboard()->setText(
                                                      QString::fromStdString(SiteList::readable(value)));
                                              });
                                          }},
                                     this);
        // Index 1 lies between the search field and the message label. The cast holds because the
        // constructor installed a QVBoxLayout.
        static_cast<QVBoxLayout*>(layout())->insertWidget(1, shownList);
    }
    // Needed for a list that is kept as well, since the search field above it may have come or
    // gone; with it shown, the first row gets a divider.
    shownList->setFirst(!tab.searchShown());
    std::vector<std::string> ids;
    for (const auto& entry : entries) ids.push_back(entry.value);
    shownList->setItems(std::move(ids));
}

QWidget* AddressesTab::makeRow(const ListEntry& entry) { return new EntryRow(tab, entry); }

EntryRow::EntryRow(RulesTab& tab, const ListEntry& entry)
    : tab(tab),
      value(entry.value),
      row(new QHBoxLayout(this)),
      also(makeText(platform::localized("Also in a subscription"), TextStyle::body, Tint::secondary)),
      tabRefresh(tab, [this] { refresh(); }),
      modelRefresh(tab.model, [this] { refresh(); }) {
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    keepOnOneLine(*also);
    row->addWidget(also);
    // Follows addWidget(), which makes this row the label's parent; showing a label without a
    // parent would open it as a window.
    also->setVisible(entry.inSubscription);
    refresh();
}

void EntryRow::refresh() {
    // A subscription may come to deliver the entry while its row stands.
    const auto& entries = tab.entries();
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const ListEntry& listed) { return listed.value == value; });
    // An entry no longer listed leaves the label as it is; the row itself goes when the list gets
    // its new items.
    if (entry != entries.end()) also->setVisible(entry->inSubscription);
    const bool editing = tab.editing.get() == value;
    // Rebuilds just on a switch between label and editor. During an edit editField is set and
    // editing is true, so the refresh after a keystroke returns here and the field keeps its
    // cursor. The test of shown lets the first call through.
    if (shown && (editField != nullptr) == editing) return;
    // While editing, editField points to this same widget, so it is cleared along with it.
    delete shown;
    editField = nullptr;
    if (editing) {
        shown = makeEditor();
    } else {
        auto* label = new ElidedLabel(SiteList::readable(value), Qt::ElideMiddle);
        label->setFont(monospacedBody());
        label->onDoubleClick = [this] { tab.startEditing(value); };
        shown = label;
    }
    row->insertWidget(0, shown, 1);
}

// The object name is how AddressesTab::editor() finds this field among the list's descendants.
QWidget* EntryRow::makeEditor() {
    editField = new QLineEdit;
    editField->setObjectName(editorName);
    editField->setFont(monospacedBody());
    editField->setAccessibleName(text("Address"));
    editField->setText(QString::fromStdString(tab.editText.get()));
    connect(editField, &QLineEdit::textEdited, this,
            [this](const QString& typed) { assignChanged(tab.editText, typed.toStdString()); });
    connect(editField, &QLineEdit::returnPressed, this, [this] { tab.commitEdit(); });
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), editField);
    // Limits Escape to the time this field has the focus, so the key keeps its meaning elsewhere
    // in the window.
    escape->setContext(Qt::WidgetShortcut);
    connect(escape, &QShortcut::activated, this, [this] { tab.cancelEdit(); });
    return editField;
}

// Searched for on each call and not stored, because rows are built and dropped as the list
// scrolls. Null also when the edited entry's row is not built.
QLineEdit* AddressesTab::editor() const {
    return shownList ? shownList->findChild<QLineEdit*>(EntryRow::editorName) : nullptr;
}

}  // namespace fenwarden
