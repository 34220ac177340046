#pragma once

// A settings import waiting in the preview sheet.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fenwarden/Settings/Snapshot.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "Platform/Data/UUID.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// PLACEHOLDER until the settings backup lands: the decoded settings file with
// the fields the model needs to hold one. The backup's own records replace
// the three JSON fields, and the backup owns reading and writing it.
struct SettingsBackup {
    std::string format{};
    int64_t version = 0;
    std::string made{};
    platform::Date created{};
    FilterSettings::Snapshot settings{};
    nlohmann::json secureConnectionApps = nlohmann::json::array();
    nlohmann::json externalIP = nlohmann::json::object();
    nlohmann::json preferences = nlohmann::json::object();

    bool operator==(const SettingsBackup&) const = default;
};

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
