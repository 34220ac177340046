/*
 * Joins a line edit and a button that run the same callback, and sets the button's enabled state
 * again from the text on each change.
 */
#include "Fenwarden/Controls/Views/AddField.h"

#include <QHBoxLayout>

#include "Fenwarden/Controls/ControlRules.h"

namespace fenwarden {

AddField::AddField(Texts texts, std::function<void()> add, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    edit = new QLineEdit(this);
    edit->setPlaceholderText(QString::fromStdString(texts.prompt));
    edit->setAccessibleName(QString::fromStdString(texts.label));
    addButton = new QPushButton(QString::fromStdString(texts.button), this);
    row->addWidget(edit, 1);
    row->addWidget(addButton);
    connect(edit, &QLineEdit::returnPressed, this, [add] { add(); });
    connect(addButton, &QPushButton::clicked, this, [add] { add(); });
    connect(edit, &QLineEdit::textChanged, this, [this] { textChanged(); });
    // A new field sends no change signal, so the button's first state has to be computed here.
    textChanged();
}

std::string AddField::text() const { return edit->text().toStdString(); }

void AddField::setText(const std::string& text) {
    const QString shown = QString::fromStdString(text);
    // Setting a line edit's text moves the cursor to the end and drops the undo history, so an
    // equal text is left alone.
    if (edit->text() != shown) edit->setText(shown);
}

void AddField::textChanged() { addButton->setEnabled(addButtonEnabled(text())); }

}  // namespace fenwarden
