#pragma once

// The texts of the backup section and the import preview, in the language
// the interface shows. No toolkit here; main thread only.

#include <string>
#include <string_view>

#include "Fenwarden/Backup/BackupPlan.h"
#include "Fenwarden/Core/BackupImport.h"
#include "Fenwarden/Core/Calendar.h"
#include "Platform/Time/Date.h"

namespace fenwarden::BackupTexts {

// Which file, when it was saved and by which version.
std::string fileLine(const BackupImport& pending, const Calendar& calendar, std::string_view language);
// What importing in a way does.
std::string wayExplanation(BackupPlan::Way way);
// "Imported" with the date of the import that can be undone.
std::string importedTitle(platform::Date date, const Calendar& calendar, std::string_view language);

}  // namespace fenwarden::BackupTexts
