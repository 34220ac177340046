// Revealing a watched site's condition on the External IP page.

#include "Fenwarden/Bridge/AppBridge.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

void AppBridge::revealSite(const platform::UUID& id) {
    showSettings(SettingsPage::externalIP);
    // On the next turn, once the page is made and watches the model.
    platform::DispatchQueue::main().async(weakly([id](AppBridge& bridge) { bridge.model.revealSite = id; }));
}

void AppBridge::changeCondition(const std::string& host) {
    for (const Site& site : model.sites.get()) {
        if (site.host == host) {
            revealSite(site.id);
            return;
        }
    }
    showSettings(SettingsPage::externalIP);
}

}  // namespace fenwarden
