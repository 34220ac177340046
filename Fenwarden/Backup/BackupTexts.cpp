/*
 * Builds localized texts from values the caller hands in and keeps nothing between calls. Dates
 * are formatted first, by the given calendar in the given language, and then fill a place in the
 * translated pattern.
 */
#include "Fenwarden/Backup/BackupTexts.h"

#include "Fenwarden/Core/Texts.h"

namespace fenwarden::BackupTexts {

std::string fileLine(const BackupImport& pending, const Calendar& calendar, std::string_view language) {
    // The numbered places let a translation reorder them, so the arguments must stay as name,
    // date, `made`.
    return localizedFormat("The file «%1$@» was saved %2$@ by Fenwarden %3$@.", pending.name,
                           calendar.text(pending.created, Calendar::Style::longer, Calendar::Style::shortened,
                                         language),
                           pending.made);
}

std::string wayExplanation(BackupPlan::Way way) {
    if (way == BackupPlan::Way::merge) {
        return platform::localized("Addresses, programs, subscriptions and sites that aren't on this device are added. "
                                   "The mode and the switches don't change.");
    }
    // Reached for any way but merge, so a further value of the enum would get this text too.
    return platform::localized("The settings from the file replace the current ones. The statistics and the answers "
                               "about programs of the secure connection stay as they are.");
}

std::string importedTitle(platform::Date date, const Calendar& calendar, std::string_view language) {
    return localizedFormat("Imported %@",
                           calendar.text(date, Calendar::Style::medium, Calendar::Style::shortened, language));
}

}  // namespace fenwarden::BackupTexts
