#pragma once

// A settings import waiting in the preview sheet.

#include <string>
#include <vector>

#include "Fenwarden/Backup/SettingsBackup.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {

// How an import meets the current settings: added to them, or in their place.
enum class ImportWay { merge, replace };

struct BackupImport {
    platform::UUID id = platform::UUID::random();  // new for each offer
    std::string name{};                             // the file's name
    SettingsBackup backup{};
    std::vector<std::string> unknown{};  // dotted key paths this version does not know
    std::vector<SecureConnectionApp> answers{};
    bool fresh = false;  // the current lists, programs and subscriptions are all empty
    bool inSetup = false;

    bool operator==(const BackupImport&) const = default;
};

}  // namespace fenwarden
