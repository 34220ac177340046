#pragma once

// The settings file: all of the user's lists, subscriptions, switches,
// watched sites and preferences in one JSON document, to move them to another
// device or bring them back after a reinstall. This is its value in memory,
// how it is made from the current state, written, read and compared with
// what this version keeps. Nothing here touches a file. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fenwarden/Core/Site.h"
#include "Fenwarden/Settings/Snapshot.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "Platform/Time/Date.h"

namespace platform {
class UserDefaults;
}

namespace fenwarden {

class Calendar;
class FilterSettings;
class UIModel;

struct SettingsBackup {
    // The user's answer about a program of the secure connection.
    struct Answer {
        std::string id{};
        std::optional<std::string> team{};
        SecureConnectionApp::State state = SecureConnectionApp::State::allowed;

        bool operator==(const Answer&) const = default;
        // Strict: "id" and "state" are required, "team" may be missing or null.
        static std::optional<Answer> fromJSON(const nlohmann::json& json);
    };

    // The watched sites and the external-IP settings.
    struct ExternalIP {
        std::vector<Site> sites{};
        int64_t refresh = 0;  // seconds between automatic checks
        std::string echo{};
        bool alerts = false;

        bool operator==(const ExternalIP&) const = default;
        // Strict: every key is required and every site must read.
        static std::optional<ExternalIP> fromJSON(const nlohmann::json& json);
    };

    struct Preferences {
        bool notifications = false;
        std::string appearance{};  // "" as in the system, "light" or "dark"
        bool checkUpdates = false;
        bool openAtLogin = false;
        std::optional<std::string> language{};  // none: as in the system

        bool operator==(const Preferences&) const = default;
        // Strict: all but "language" are required; values are taken as they stand.
        static std::optional<Preferences> fromJSON(const nlohmann::json& json);
        // The preferences in force: the model's switches and the stored
        // appearance and language choices.
        static Preferences current(const UIModel& model, const platform::UserDefaults& defaults);
    };

    // Why a file could not be read: it is no readable settings file of this
    // format, or one of a later format.
    enum class Failure { unreadable, newer };

    // A file's value with the key paths this version does not keep.
    struct Reading;

    static constexpr std::string_view formatTag = "fenwarden-settings";
    static constexpr int64_t currentVersion = 1;
    // The MIME type Resources/Desktop/fenwarden-settings.xml registers.
    static constexpr std::string_view contentType = "application/x-fenwarden-settings";
    static constexpr std::string_view fileExtension = "fenwarden";
    // The largest file written and read, so that every file written reads
    // back. Every list the filter can be given fits: a configuration goes to
    // the daemon in one control request of at most 32 MiB, as base64, so its
    // lists hold at most 24 MiB of JSON text, where an entry of two characters
    // takes 4 bytes (its line break escaped) and in this file's indented lines
    // 12, three times as many; sites, answers and subscriptions take the rest.
    static constexpr size_t largestFile = size_t(80) << 20;

    std::string format{formatTag};
    int64_t version = currentVersion;
    std::string made{};  // "version (build)" of the writing program
    platform::Date created{};
    FilterSettings::Snapshot settings{};
    std::vector<Answer> secureConnectionApps{};
    ExternalIP externalIP{};
    Preferences preferences{};

    bool operator==(const SettingsBackup&) const = default;

    // The file of the current state: the store's settings without download
    // state, the answered programs among `apps` (as the daemon reported
    // them), the model's sites and preferences.
    static SettingsBackup current(const UIModel& model, const std::vector<SecureConnectionApp>& apps,
                                  const FilterSettings& settings, platform::Date now,
                                  const platform::UserDefaults& defaults);

    // The eight keys, sorted at every level, dates as internet date-time.
    nlohmann::json json() const;
    // The file's bytes: `json()` pretty-printed; text that is not UTF-8 is
    // written replaced, so writing never fails.
    std::string encoded() const;
    // The same, unless they pass `largestFile` and could not be read back.
    std::optional<std::string> encodedWithinLimit() const;

    // The value of a file's bytes, or why there is none. Nothing of a file
    // that fails is kept. The long lists go from the text straight into the
    // value, so reading a file costs about what its lists cost.
    static std::variant<Reading, Failure> read(std::string_view bytes);

    // The key paths ("settings.links[].k") of `in` that `known` lacks, walked
    // in sorted key order, with the keys of programs in "deniedExcept" left
    // alone and the elements of two arrays of objects paired by position.
    static std::vector<std::string> unknownKeys(const nlohmann::json& in, const nlohmann::json& known,
                                                const std::string& path = {});

    // "Fenwarden Settings 2026-03-02.fenwarden" for the day of `date` in `calendar`.
    static std::string fileName(platform::Date date, const Calendar& calendar);
};

struct SettingsBackup::Reading {
    SettingsBackup backup;
    std::vector<std::string> unknown;
};

void to_json(nlohmann::json& json, const SettingsBackup::Answer& answer);
void to_json(nlohmann::json& json, const SettingsBackup::ExternalIP& externalIP);
void to_json(nlohmann::json& json, const SettingsBackup::Preferences& preferences);

}  // namespace fenwarden
