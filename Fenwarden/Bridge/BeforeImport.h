#pragma once

// The state saved before a settings import, so that "Restore Previous" can
// bring it back: the settings, the external-IP settings, the preferences and
// the programs whose answers the import sent. Stored as one compact JSON
// object in "Backup/before-import.json" of the application's data folder.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Fenwarden/Backup/SettingsBackup.h"
#include "Fenwarden/Bridge/AppBridge.h"
#include "Fenwarden/Settings/Snapshot.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

struct AppBridge::BeforeImport {
    platform::Date date{};  // when the import was carried out
    FilterSettings::Snapshot settings{};
    SettingsBackup::ExternalIP externalIP{};
    SettingsBackup::Preferences preferences{};
    std::vector<std::string> answersAdded{};  // program ids, in the import's order

    bool operator==(const BeforeImport&) const = default;

    // The five keys in this order, every date as internet date-time.
    std::string encoded() const;
    // Strict: all five keys are required and must read; others are ignored.
    static std::optional<BeforeImport> decoded(std::string_view bytes);
};

}  // namespace fenwarden
