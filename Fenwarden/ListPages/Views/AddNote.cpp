/*
 * Shows an add result's message as wrapped plain text, red or secondary by its failed flag, and
 * hides the label when there is no result or no message.
 */
#include "Fenwarden/ListPages/Views/AddNote.h"

#include "Fenwarden/Controls/Views/ControlTexts.h"

namespace fenwarden {

AddNote::AddNote(QWidget* parent) : QLabel(parent) {
    setFont(textFont(TextStyle::callout));
    setWordWrap(true);
    setTextFormat(Qt::PlainText);
    setVisible(false);
}

void AddNote::show(const std::optional<AddResult>& result) {
    const bool shown = result && result->message;
    setVisible(shown);
    if (!shown) return;
    setText(QString::fromStdString(*result->message));
    setTint(*this, result->failed ? Tint::red : Tint::secondary);
}

}  // namespace fenwarden
