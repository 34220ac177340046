// The application's one problem report form: it posts to the product site
// and copies through the desktop's clipboard.

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

#include "Fenwarden/SupportReport/SupportForm.h"
#include "Fenwarden/SupportReport/SupportPost.h"

namespace fenwarden {

SupportForm& SupportForm::shared() {
    static const auto* form = new std::shared_ptr<SupportForm>([] {
        auto made = make(supportPoster(supportSession(), productSiteURL()), productSiteURL());
        made->copyText = [](const std::string& text) {
            QClipboard* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(QString::fromStdString(text));
        };
        return made;
    }());
    return **form;
}

}  // namespace fenwarden
