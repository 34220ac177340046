/*
 * Turns a line edit into a search box that reports edits to a callback and treats plain Escape
 * specially. Typing reaches `changed` through Qt's textEdited signal, which setText and clear do
 * not emit. Texts shown from outside therefore stay silent, and the Escape branch has to report
 * its own clearing.
 */
#include "Fenwarden/Controls/Views/SearchField.h"

#include <QKeyEvent>

#include "Fenwarden/Controls/ControlRules.h"

namespace fenwarden {

SearchField::SearchField(std::string prompt, std::function<void(const std::string&)> changed,
                         std::function<void()> onEmptyEscape, QWidget* parent)
    : QLineEdit(parent), changed(std::move(changed)), onEmptyEscape(std::move(onEmptyEscape)) {
    setPlaceholderText(QString::fromStdString(prompt));
    setAccessibleName(QString::fromStdString(prompt));
    setClearButtonEnabled(true);
    // Edits by the user, the clear button included; not texts shown from outside.
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        // The constructor's parameter of the same name has been moved from, so the callback is
        // reached through the member.
        if (this->changed) this->changed(text.toStdString());
    });
}

void SearchField::showText(const std::string& text) {
    const QString shown = QString::fromStdString(text);
    // setText moves the cursor to the end and drops the undo history, so echoing back what the
    // user just typed must not reach it.
    if (this->text() != shown) setText(shown);
}

void SearchField::keyPressEvent(QKeyEvent* event) {
    // Escape with a modifier, such as Shift, counts as an ordinary key here.
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QLineEdit::keyPressEvent(event);
        return;
    }
    switch (searchEscape(text().isEmpty(), bool(onEmptyEscape))) {
    case SearchEscape::emptyEscape:
        event->accept();
        onEmptyEscape();
        return;
    case SearchEscape::clear:
        event->accept();
        clear();
        if (changed) changed({});
        return;
    case SearchEscape::passOn: event->ignore(); return;
    }
}

}  // namespace fenwarden
