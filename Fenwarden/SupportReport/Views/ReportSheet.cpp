/*
 * Builds a window-modal dialog around a read-only, monospaced view of a finished text. The view
 * sits in a padded field of fixed height, the field in a framed sheet with a single button. Both
 * ways out, the button through accept() and Escape through reject(), run the caller's callback
 * before the dialog finishes.
 */
#include "Fenwarden/SupportReport/Views/ReportSheet.h"

#include <QFontDatabase>
#include <QVBoxLayout>

#include "Fenwarden/Controls/Views/ControlTexts.h"
#include "Fenwarden/Controls/Views/SheetFrame.h"
#include "Fenwarden/SupportReport/Views/TextField.h"
#include "Platform/Localization/Localization.h"

namespace fenwarden {

namespace {

constexpr int sheetWidth = 560;
constexpr int textHeight = 320;
constexpr int textMargin = 8;

}  // namespace

ReportSheet::ReportSheet(const std::string& text, std::function<void()> close, QWidget* parent)
    : QDialog(parent), closing(std::move(close)), view(new QPlainTextEdit) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(QString::fromStdString(platform::localized("Technical report")));

    QFont monospaced = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Only the size comes from the callout style; the family stays the system's fixed-width font.
    monospaced.setPointSizeF(textFont(TextStyle::callout).pointSizeF());
    view->setFont(monospaced);
    view->setReadOnly(true);
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setPlainText(QString::fromStdString(text));
    view->setAccessibleName(QString::fromStdString(platform::localized("Technical report")));
    auto* field = new TextField(view, QMargins(textMargin, textMargin, textMargin, textMargin));
    field->setFixedHeight(textHeight);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(sheetContentPadding);
    column->addWidget(field);

    auto* frame = new SheetFrame(platform::localized("Technical report"), sheetWidth, content, this);
    done = new QPushButton(QString::fromStdString(platform::localized("Done")));
    done->setDefault(true);
    frame->addButton(done);
    connect(done, &QPushButton::clicked, this, [this] {
        // The callback must not delete the sheet at once, since accept() still runs on it.
        // SupportView's callback only clears a flag, and the sheet is deleted in a later refresh.
        if (closing) closing();
        accept();
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);
    setFixedWidth(sheetWidth);
}

// QDialog calls this for Escape and when a visible dialog is closed by its window button. Done
// goes through accept() instead, so the callback runs once for either way out.
void ReportSheet::reject() {
    if (closing) closing();
    QDialog::reject();
}

}  // namespace fenwarden
