#pragma once

// The plan of importing a settings file, by merging it into the current
// settings or by replacing them: what will be in force afterwards, the
// answers about programs of the secure connection to hand to the daemon, and
// the preview's lines, weakenings first. Making a plan changes no setting;
// it reads the installed programs and fills the cache of program names.
// Main thread only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Fenwarden/Backup/SettingsBackup.h"
#include "Fenwarden/Core/BackupImport.h"
#include "Fenwarden/Core/Site.h"
#include "Fenwarden/Settings/Snapshot.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"

namespace fenwarden {

struct BackupPlan {
    using Way = ImportWay;

    struct Answer {
        std::string id{};
        SecureConnectionApp::State state = SecureConnectionApp::State::allowed;

        bool operator==(const Answer&) const = default;
    };

    // What making the plan found, turned into the preview's lines at the end.
    struct Notes {
        int64_t invalid = 0;  // words of the file's lists that are no site or address
        // Links of the file's subscriptions that are not https, as written.
        std::vector<std::string> insecureLinks{};
        std::vector<std::string> refusedBlocking{};
        bool otherMode = false;  // merge: the file's list of the other mode is left out
        std::vector<std::string> answersAdded{};
        std::vector<std::string> answersDiffer{};
        std::vector<std::string> answersOtherTeam{};
        std::vector<std::string> answersMissing{};
        std::vector<std::string> downloads{};
        std::vector<std::string> notInstalled{};
        std::optional<std::string> mode{};
        std::optional<std::string> language{};
        std::optional<std::string> sites{};
        std::vector<std::string> weakenings{};

        // The lines for the planned settings and the file's unknown key paths.
        std::vector<std::string> lines(const FilterSettings::Snapshot& settings,
                                       const std::vector<std::string>& unknown) const;
    };

    // `unknown`: the file's key paths this version does not keep. `apps`: the
    // programs of the secure connection as the daemon reported them, empty
    // when it did not answer. `preferences`: those in force, with the chosen
    // language; none reads the chosen language from the standard defaults.
    BackupPlan(const SettingsBackup& backup, const std::vector<std::string>& unknown, Way way,
               const FilterSettings::Snapshot& current, const std::vector<Site>& sites,
               const std::vector<SecureConnectionApp>& apps,
               const std::optional<SettingsBackup::Preferences>& preferences);

    // The file's settings as they may be taken over: its lists in normal
    // form without repeats, no denied program of `protect` (nor under it),
    // no subscription that is not https.
    static FilterSettings::Snapshot cleaned(const FilterSettings::Snapshot& file, const std::set<std::string>& protect,
                                            Notes& notes);
    // The current settings with what the file adds: entries, programs and
    // subscriptions that are new; the file's own list only in the same mode.
    static FilterSettings::Snapshot merged(const FilterSettings::Snapshot& file, const FilterSettings::Snapshot& into,
                                           Notes& notes);

    FilterSettings::Snapshot settings;  // normalised
    std::vector<Site> sites;
    std::optional<SettingsBackup::ExternalIP> externalIP;    // replace only
    std::optional<SettingsBackup::Preferences> preferences;  // replace only
    std::vector<Answer> answers;
    std::vector<std::string> lines;
    bool weakens = false;
};

}  // namespace fenwarden
