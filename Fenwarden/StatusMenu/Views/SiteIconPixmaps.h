#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <QPixmap>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

class UIModel;

// The site icons of the status menu, decoded once for the bytes their host
// has. Only the watched sites' icons are kept: a host that is no longer
// watched is dropped once more hosts are held than sites are watched. Main
// thread only.
class SiteIconPixmaps {
public:
    // The status menu's; made on first use, never freed.
    static SiteIconPixmaps& shared();

    // The host's icon in the model; none when it has none or it does not decode.
    std::optional<QPixmap> icon(const UIModel& model, const std::string& host);
    size_t size() const { return decoded.size(); }

private:
    void keepWatched(const UIModel& model);

    std::map<std::string, std::pair<platform::Bytes, QPixmap>> decoded;
};

}  // namespace fenwarden
