#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "Fenwarden/PlatformUI/ViewRefresh.h"
#include "Fenwarden/SupportReport/SupportForm.h"
#include "Fenwarden/SupportReport/Views/ReportSheet.h"

namespace fenwarden {

class ConsentLabel;

// The "Report a Problem" window itself, titled and closable only, with the
// main menu: the form while editing or sending, the confirmation once sent,
// the failure view after a failure. Every field and button reads or calls the form; the
// form's changes redraw the view on the next turn of the main queue. It is
// 480 wide and as tall as what it shows. Main thread only.
class SupportView final : public QWidget {
public:
    explicit SupportView(SupportForm& form, QWidget* parent = nullptr);

    // The form's parts.
    QWidget& formPart() const { return *editing; }
    QPlainTextEdit& messageEditor() const { return *message; }
    QLineEdit& emailField() const { return *email; }
    QLabel& emailHint() const { return *hint; }
    QLabel& emailError() const { return *error; }
    QCheckBox& attachBox() const { return *attach; }
    QPushButton& showReportButton() const { return *showReport; }
    QCheckBox& consentBox() const { return *consent; }
    ConsentLabel& consentText() const { return *consentLabel; }
    QWidget& sendingRow() const { return *progress; }
    QPushButton& cancelButton() const { return *cancel; }
    QPushButton& sendButton() const { return *send; }
    // The confirmation's.
    QWidget& confirmation() const { return *sent; }
    QPushButton& doneButton() const { return *done; }
    // The failure view's.
    QWidget& failureView() const { return *failed; }
    QLabel& failureText() const { return *failure; }
    QPushButton& copyButton() const { return *copy; }
    QPushButton& backButton() const { return *back; }
    QPushButton& retryButton() const { return *retry; }
    QPushButton& allowButton() const { return *allow; }
    // The open report sheet, if any.
    ReportSheet* reportSheet() const { return sheet; }

protected:
    // Return presses the shown view's default button, Escape its cancel
    // button, wherever the focus is that does not take the key itself.
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* makeForm();
    QWidget* makeConfirmation();
    QWidget* makeFailure();
    void refresh();
    void showFields();
    void showPhase();
    void showSheet();
    void fitHeight();
    QPushButton* defaultButton() const;
    QPushButton* escapeButton() const;

    SupportForm& form;
    QWidget* editing;
    QWidget* upper;
    QPlainTextEdit* message;
    QWidget* messageField;
    QLineEdit* email;
    QLabel* hint;
    QLabel* error;
    QCheckBox* attach;
    QPushButton* showReport;
    QCheckBox* consent;
    ConsentLabel* consentLabel;
    QWidget* progress;
    QPushButton* cancel;
    QPushButton* send;
    QWidget* sent;
    QPushButton* done;
    QWidget* failed;
    QLabel* failure;
    QPushButton* copy;
    QPushButton* back;
    QPushButton* retry;
    QPushButton* allow;
    QPointer<ReportSheet> sheet;
    ViewRefresh modelRefresh;
};

}  // namespace fenwarden
