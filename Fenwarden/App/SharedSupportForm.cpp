// The application's one problem report form: it posts to the product site,
// copies through the desktop's clipboard and shows its own window.

#include "Fenwarden/SettingsWindow/Views/StandardPageServices.h"
#include "Fenwarden/SupportReport/SupportForm.h"
#include "Fenwarden/SupportReport/SupportPost.h"
#include "Fenwarden/SupportReport/Views/SupportWindow.h"

namespace fenwarden {

SupportForm& SupportForm::shared() {
    static const auto* form = new std::shared_ptr<SupportForm>([] {
        auto made = make(supportPoster(supportSession(), productSiteURL()), productSiteURL());
        made->copyText = [](const std::string& text) { StandardPageServices::shared().copyText(text); };
        made->windowMaker = supportWindowMaker();
        return made;
    }());
    return **form;
}

}  // namespace fenwarden
