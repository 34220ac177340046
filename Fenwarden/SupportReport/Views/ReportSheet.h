#pragma once

#include <functional>
#include <string>

#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>

namespace fenwarden {

// The technical report as the user may read it before sending: the text
// fixed when the sheet is made, scrolling, selectable, and one "Done".
// Window-modal over the problem report window; main thread only.
class ReportSheet final : public QDialog {
public:
    // `close` runs for Done and for Escape.
    ReportSheet(const std::string& text, std::function<void()> close, QWidget* parent = nullptr);

    QPlainTextEdit& textView() const { return *view; }
    QPushButton& doneButton() const { return *done; }

    void reject() override;

private:
    std::function<void()> closing;
    QPlainTextEdit* view;
    QPushButton* done;
};

}  // namespace fenwarden
