#pragma once

#include <functional>
#include <string>

#include <QAbstractButton>
#include <QLabel>

#include "Fenwarden/SupportReport/SupportForm.h"

namespace fenwarden {

// The consent sentence beside its check box: the linked part opens the
// consent page, a click anywhere else on the text toggles the box, as a
// check box's own title would.
class ConsentLabel final : public QLabel {
public:
    ConsentLabel(const SupportForm::ConsentSentence& sentence, const std::string& page, QAbstractButton& box,
                 QWidget* parent = nullptr);

    // Opens the consent page; the desktop's browser unless replaced.
    std::function<void(const std::string& address)> openLink;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    // The link takes its colour from the label's palette and state when the
    // text is set: set again when they change.
    void changeEvent(QEvent* event) override;

private:
    void showText();

    SupportForm::ConsentSentence sentence;
    std::string page;
    QAbstractButton& box;
    bool linkTaken = false;
};

}  // namespace fenwarden
