/*
 * Looks up a host's icon bytes in the model and returns the pixmap decoded from them, cached by
 * host. The cached bytes are compared with the model's at each call, so a changed icon is decoded
 * anew.
 */
#include "Fenwarden/StatusMenu/Views/SiteIconPixmaps.h"

#include <algorithm>

#include "Fenwarden/Core/UIModel.h"

namespace fenwarden {

SiteIconPixmaps& SiteIconPixmaps::shared() {
    static SiteIconPixmaps* const icons = new SiteIconPixmaps;
    return *icons;
}

std::optional<QPixmap> SiteIconPixmaps::icon(const UIModel& model, const std::string& host) {
    const auto& icons = model.siteIcons.get();
    const auto found = icons.find(host);
    if (found == icons.end()) return std::nullopt;
    // Must run before the entry is looked up: erasing afterwards could remove the very entry that
    // `entry` refers to, if its host is not watched.
    keepWatched(model);
    auto& entry = decoded[host];
    if (entry.first != found->second || entry.second.isNull()) {
        entry.first = found->second;
        entry.second = QPixmap();
        entry.second.loadFromData(reinterpret_cast<const uchar*>(found->second.data()), uint(found->second.size()));
    }
    if (entry.second.isNull()) return std::nullopt;
    return entry.second;
}

void SiteIconPixmaps::keepWatched(const UIModel& model) {
    const auto& sites = model.sites.get();
    if (decoded.size() < sites.size()) return;
    std::erase_if(decoded, [&](const auto& entry) {
        return std::none_of(sites.begin(), sites.end(), [&](const Site& site) { return site.host == entry.first; });
    });
}

}  // namespace fenwarden
