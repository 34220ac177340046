#pragma once

// A settings import waiting in the preview sheet: what the sheet shows of the
// file. The bridge keeps the file's settings until the import is applied or
// another file is offered.

#include <string>
#include <vector>

#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "Platform/Data/UUID.h"
#include "Platform/Time/Date.h"

namespace fenwarden {

// How an import meets the current settings: added to them, or in their place.
enum class ImportWay { merge, replace };

struct BackupImport {
    platform::UUID id = platform::UUID::random();  // new for each offer
    std::string name{};                             // the file's name
    platform::Date created{};                       // when the file was saved
    std::string made{};                             // "version (build)" of the program that saved it
    std::vector<std::string> unknown{};  // dotted key paths this version does not know
    std::vector<SecureConnectionApp> answers{};
    bool fresh = false;  // the current lists, programs and subscriptions are all empty
    bool inSetup = false;

    bool operator==(const BackupImport&) const = default;
};

}  // namespace fenwarden
