/*
 * Builds three window-modal dialogs for a site: one edits its name, one its related names and one
 * the countries of its condition. The name dialog hands the typed text to a callback, while the
 * other two each own a state object, pass every edit to it and redraw from it when it or the model
 * changes. Their widgets thus follow the state object, which decides what an edit leads to. Save
 * and Done report outward instead of closing the dialog themselves; Cancel rejects it directly.
 */
#include "Fenwarden/ExternalIPPage/Views/SiteSheets.h"

#include <algorithm>

#include <QFontDatabase>
#include <QKeyEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/AddField.h"
#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SearchField.h"
#include "Fenwarden/Controls/Views/SheetFrame.h"
#include "Fenwarden/ListPages/Views/EditableRow.h"
#include "Fenwarden/ListPages/Views/ElidedLabel.h"
#include "Fenwarden/StatusMenu/Views/FlagImage.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int sheetWidth = 440;
constexpr int relatedRowHeight = 28;
constexpr QSize pickerSize{340, 440};

QString text(std::string_view key) { return QString::fromStdString(platform::localized(key)); }

QFont monospacedBody() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(textFont(TextStyle::body).pointSizeF());
    return font;
}

// The sheets' content column: 12 apart, padded 20, 12 at the top.
QVBoxLayout* contentColumn(QWidget* content) {
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(sheetContentPadding);
    column->setSpacing(12);
    return column;
}

// A dialog holding one sheet frame, as wide as the frame.
QVBoxLayout* frameLayout(QDialog& dialog) {
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setFixedWidth(sheetWidth);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

// Push buttons in a dialog are auto-default unless told otherwise, and would become the default on
// taking focus. Switching that off keeps Return with the one button made with `isDefault`.
QPushButton* button(std::string_view key, bool isDefault) {
    auto* made = new QPushButton(text(key));
    made->setAutoDefault(false);
    made->setDefault(isDefault);
    return made;
}

// Return in a sheet's text field submits the field alone: the dialog's
// default button would otherwise act on it too.
class FieldReturn final : public QObject {
public:
    // The field is the filter's parent and deletes it, so callers create one with `new` and keep
    // no pointer.
    explicit FieldReturn(QLineEdit& field) : QObject(&field) { field.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Key_Return is the main key and Key_Enter the one on the keypad; other keys pass through
        // to the field untouched.
        if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
        // Emits the field's own signal in place of its key handling. Returning true then ends the
        // event, so it never travels up to the dialog. The cast holds because the filter is
        // installed on a QLineEdit alone.
        static_cast<QLineEdit*>(watched)->returnPressed();
        return true;
    }
};

// A country's row: flag, name and a tick; a click or Space anywhere on it
// toggles the country.
class CountryRow final : public QAbstractButton {
public:
    CountryRow(const Country& country, QWidget* parent = nullptr) : QAbstractButton(parent) {
        // The code doubles as the object name, which CountryPickerView::refresh() reads back to
        // decide whether the row is ticked.
        setObjectName(QString::fromStdString(country.code));
        setAccessibleName(QString::fromStdString(country.name));
        // Tab reaches the row but a click doesn't focus it, so clicking with the mouse doesn't
        // bring up the focus tint.
        setFocusPolicy(Qt::TabFocus);
        // Checked for assistive tools while ticked.
        setCheckable(true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(20, 4, 20, 4);
        row->setSpacing(8);
        auto* flag = new QLabel;
        flag->setPixmap(flagImage(country.code, palette()));
        flag->setAccessibleName({});
        row->addWidget(flag);
        auto* name = new ElidedLabel(country.name, Qt::ElideRight);
        row->addWidget(name, 1);
        tick = new SymbolView("checkmark", 14, Tint::accent);
        row->addWidget(tick);
    }

    // A click flips the button's checked state by itself but not the tick. Setting both here
    // brings them back in line with the picker. setChecked() emits `toggled` and not `clicked`, so
    // this doesn't toggle the country again.
    void setTicked(bool ticked) {
        tick->setVisible(ticked);
        setChecked(ticked);
    }

protected:
    // The flag, name and tick are child widgets that paint themselves, which leaves the focus
    // tint, the highlight colour at a fifth of full opacity, to be drawn here.
    void paintEvent(QPaintEvent*) override {
        if (!hasFocus()) return;
        QPainter painter(this);
        QColor focus = palette().color(QPalette::Highlight);
        focus.setAlphaF(0.2f);
        painter.fillRect(rect(), focus);
    }

private:
    SymbolView* tick;
};

}  // namespace

SiteNameSheetView::SiteNameSheetView(const SiteNameSubject& subject, std::function<void(const std::string&)> save,
                                     QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(text("Site Name"));
    auto* content = new QWidget;
    QVBoxLayout* column = contentColumn(content);
    nameField = new QLineEdit(QString::fromStdString(subject.name));
    // Shown while the field is empty, so a site without a name displays its host there.
    nameField->setPlaceholderText(QString::fromStdString(subject.host));
    nameField->setAccessibleName(text("Site Name"));
    column->addWidget(nameField);
    column->addWidget(new Note(platform::localized("The name is shown in the menu and in the settings instead of "
                                                   "the address.")));
    auto* frame = new SheetFrame(platform::localized("Site Name"), sheetWidth, content);
    QPushButton* cancel = button("Cancel (dialog)", false);
    saving = button("Save", true);
    frame->addButton(cancel);
    frame->addButton(saving);
    frameLayout(*this)->addWidget(frame);
    // The text goes out as typed, empty or with spaces, so any tidying is up to `save`. The lambda
    // owns the callback, and each connection below keeps its own copy.
    const auto saveTyped = [this, save = std::move(save)] { save(nameField->text().toStdString()); };
    // Without the filter, Return would save twice: once through returnPressed and once through
    // Save, the default button.
    new FieldReturn(*nameField);
    connect(nameField, &QLineEdit::returnPressed, this, saveTyped);
    connect(saving, &QPushButton::clicked, this, saveTyped);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

// `given` is empty once moved from, so the body reads `sheet`. Both watchers call refresh(), since
// the names can change through the sheet or through the model. The closing refresh() needs the row
// layout, the add field and the error text to exist already.
RelatedNamesSheetView::RelatedNamesSheetView(std::unique_ptr<RelatedNamesSheet> given, UIModel& model,
                                             QWidget* parent)
    : QDialog(parent),
      sheet(std::move(given)),
      sheetRefresh(*sheet, [this] { refresh(); }),
      modelRefresh(model, [this] { refresh(); }) {
    setWindowTitle(QString::fromStdString(sheet->title()));
    auto* content = new QWidget;
    QVBoxLayout* column = contentColumn(content);
    column->addWidget(new Note(platform::localized("Blocking on mismatch applies to these names and their "
                                                   "subdomains too. The site may learn your IP address through "
                                                   "names that aren't here.")));
    nameList = new QWidget;
    rows = new QVBoxLayout(nameList);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    column->addWidget(nameList);
    adding = new AddField({platform::localized("Related name"), platform::localized("Site address, such as example.com"),
                           platform::localized("Add")},
                          [this] {
                              // The text is handed over again before add(), so that add() works on
                              // what the field holds even if no edit was reported for it.
                              sheet->typeName(adding->text());
                              sheet->add();
                          });
    adding->button().setAutoDefault(false);
    new FieldReturn(adding->field());
    // `textEdited` comes from the user's typing and not from setText(), so text that refresh()
    // puts into the field isn't sent back to the sheet.
    connect(&adding->field(), &QLineEdit::textEdited, this,
            [this](const QString& typed) { sheet->typeName(typed.toStdString()); });
    column->addWidget(adding);
    problemText = new ErrorText({});
    column->addWidget(problemText);
    auto* frame = new SheetFrame(sheet->title(), sheetWidth, content);
    QPushButton* done = button("Done", true);
    frame->addButton(done);
    frameLayout(*this)->addWidget(frame);
    connect(done, &QPushButton::clicked, this, [this] { sheet->done(); });
    refresh();
}

void RelatedNamesSheetView::refresh() {
    showNames();
    // Setting a line edit's text moves the caret to the end and clears its undo history, so it is
    // left alone while it already agrees with the sheet.
    if (adding->text() != sheet->newName.get()) adding->setText(sheet->newName.get());
    const auto& problem = sheet->problem.get();
    problemText->setVisible(problem.has_value());
    problemText->setText(QString::fromStdString(problem.value_or("")));
    // The sheet grows and shrinks with its names and its problem, once the
    // layouts have taken them.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Activating the layout first gives adjustSize() an up-to-date size hint; the width is
            // fixed, so the height is what changes. The dialog is the queued call's context, so
            // the call lapses if the dialog is destroyed before it runs.
            layout()->activate();
            adjustSize();
        },
        Qt::QueuedConnection);
}

void RelatedNamesSheetView::showNames() {
    const std::vector<std::string> names = sheet->names();
    // Unchanged names keep their rows. `rowsMade` covers the first run: with no names, `names`
    // already equals the empty `shown`, and returning then would leave out the "No related names."
    // line.
    if (rowsMade && names == shown) return;
    rowsMade = true;
    shown = names;
    while (QLayoutItem* item = rows->takeAt(0)) {
        // Deleting a layout item doesn't delete its widget, so both are deleted, the widget first
        // while the item can still name it.
        delete item->widget();
        delete item;
    }
    if (names.empty()) {
        QLabel* none = makeText(platform::localized("No related names."), TextStyle::body, Tint::secondary);
        none->setContentsMargins(0, 6, 0, 6);
        rows->addWidget(none);
        return;
    }
    for (size_t index = 0; index < names.size(); ++index) {
        auto* name = new ElidedLabel(names[index], Qt::ElideMiddle);
        name->setFont(monospacedBody());
        // The handler holds a copy of the name rather than its index, so it removes the right
        // entry even if the list has shifted since the row was made.
        auto* row = new EditableRow(index == 0, [this, removed = names[index]] { sheet->remove(removed); }, name);
        row->setFixedHeight(relatedRowHeight);
        rows->addWidget(row);
    }
}

CountryPickerView::CountryPickerView(std::unique_ptr<CountryPicker> given, UIModel& model, QWidget* parent)
    : QDialog(parent),
      picker(std::move(given)),
      pickerRefresh(*picker, [this] { refresh(); }),
      modelRefresh(model, [this] { refresh(); }) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(text("Countries"));
    setFixedSize(pickerSize);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Typing only stores the search in the picker; the list follows through refresh(). The second
    // callback ends the picking just as the Done button does.
    searchField = new SearchField(
        platform::localized("Search"), [this](const std::string& typed) { picker->search = typed; },
        [this] { picker->done(); });
    searchField->setAccessibleName(text("Search"));
    auto* searchRow = new QWidget;
    auto* searchPadding = new QVBoxLayout(searchRow);
    searchPadding->setContentsMargins(20, 12, 20, 12);
    searchPadding->addWidget(searchField);
    column->addWidget(searchRow);
    area = new QScrollArea;
    // The list takes the width of the viewport, so with no horizontal scroll bar long country
    // names are elided instead of running out of sight.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(area, 1);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setForegroundRole(QPalette::Mid);
    column->addWidget(divider);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(20, 14, 20, 14);
    buttons->addStretch(1);
    QPushButton* done = button("Done", true);
    buttons->addWidget(done);
    column->addLayout(buttons);
    connect(done, &QPushButton::clicked, this, [this] { picker->done(); });
    refresh();
}

void CountryPickerView::refresh() {
    searchField->showText(picker->search.get());
    // Rows have to be in place before they are ticked: a changed search makes new ones, and those
    // start without the picker's state.
    showCountries();
    const std::vector<std::string> now = picker->countries();
    // The list's only buttons are its rows.
    for (auto* button : list->findChildren<QAbstractButton*>()) {
        const std::string code = button->objectName().toStdString();
        // The cast is unchecked, so any other kind of button added to the list would break it.
        static_cast<CountryRow*>(button)->setTicked(std::find(now.begin(), now.end(), code) != now.end());
    }
}

void CountryPickerView::showCountries() {
    // Rows are made again only when the search changes, so ticking a country keeps the focus and
    // the scroll position. The null test lets the first call through even when the search equals
    // the initial `listed`.
    if (list && listed == picker->search.get()) return;
    listed = picker->search.get();
    list = new QWidget;
    auto* rowsLayout = new QVBoxLayout(list);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    for (const Country& country : picker->shownCountries()) {
        auto* row = new CountryRow(country);
        connect(row, &QAbstractButton::clicked, this, [this, code = country.code] { picker->toggle(code); });
        rowsLayout->addWidget(row);
    }
    // Takes up the height left over when a search finds few countries, keeping the rows at the
    // top.
    rowsLayout->addStretch(1);
    // The scroll area takes ownership of the new list and deletes the one it held. The layout is
    // set on the list beforehand, as QScrollArea requires for the widget to show.
    area->setWidget(list);
}

}  // namespace fenwarden
