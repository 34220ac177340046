/*
 * Turns the state in force into a JSON document and such a document back into a value. Writing
 * runs from `current` through `json` to `encoded`; only `encodedWithinLimit` checks the size.
 * Reading parses with the long lists taken out, checks the format tag, then the version, then
 * decodes, and a single part that does not read rejects the file. The keys not kept are found by
 * writing the decoded value again and comparing both documents, and only then are the long lists
 * moved into the value.
 */
#include "Fenwarden/Backup/SettingsBackup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <array>
#include <set>

#include "Fenwarden/Core/AppAppearance.h"
#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Core/Calendar.h"
#include "Fenwarden/Core/Languages.h"
#include "Fenwarden/Core/Texts.h"
#include "Fenwarden/Core/UIModel.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Data/DateJSON.h"
#include "Platform/Data/JSON.h"
#include "Platform/Data/JSONLists.h"
#include "Platform/Storage/UserDefaults.h"

namespace fenwarden {

namespace {

using platform::DateCoding;
using Json = nlohmann::json;

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// The lists of "settings" that may hold millions of entries, taken out of the
// document as they are read. Their order is that of listsOf.
const std::vector<std::vector<std::string_view>>& longLists() {
    static const std::vector<std::vector<std::string_view>> paths = {
        {"settings", "ownList"}, {"settings", "blockList"}, {"settings", "closedList"}, {"settings", "deniedApps"}};
    return paths;
}

// `read` pairs these pointers with the paths of `longLists` by index, so a list added here needs
// its path at the same place there. They point into `settings` and are good only while that object
// stays where it is; `read` is done with them before it moves the backup out.
std::array<FilterSettings::TextList*, 4> listsOf(FilterSettings::Snapshot& settings) {
    return {&settings.ownList, &settings.blockList, &settings.closedList, &settings.deniedApps};
}

// The rest of a file: sites, answers and subscriptions, which hold no more
// than the lists the subscriptions leave out.
const platform::JSONLimits& restLimits() {
    static const platform::JSONLimits limits = platform::JSONLimits::large();
    return limits;
}

// "version" holding a whole number of 2 or more, in any number form.
bool namesLaterVersion(const Json& file) {
    const Json* version = platform::member(file, "version");
    if (!version) return false;
    // Unsigned comes first because `is_number_integer` is true for it as well, and a number above
    // the signed range would turn negative when read as int64_t. A fraction or an exponent makes a
    // number floating point: 2.0 and 2e0 count as 2, while 2.5 fails the comparison with its
    // truncated value.
    if (version->is_number_unsigned()) return version->get<uint64_t>() >= 2;
    if (version->is_number_integer()) return version->get<int64_t>() >= 2;
    if (version->is_number_float()) {
        const double number = version->get<double>();
        return std::isfinite(number) && number == std::trunc(number) && number >= 2;
    }
    return false;
}

std::optional<platform::Date> readCreated(const Json& file) {
    const Json* created = platform::member(file, "created");
    return created ? platform::readDate(*created, DateCoding::iso8601) : std::nullopt;
}

// A missing key and a value that does not read both give none, which `decode` turns into a
// rejected file.
std::optional<FilterSettings::Snapshot> readSettings(const Json& file) {
    const Json* settings = platform::member(file, "settings");
    return settings ? FilterSettings::Snapshot::fromJSON(*settings, DateCoding::iso8601) : std::nullopt;
}

// Every key strictly, except inside "settings".
std::optional<SettingsBackup> decode(const Json& file) {
    auto format = platform::readRequired<std::string>(file, "format");
    auto version = platform::readRequired<int64_t>(file, "version");
    auto made = platform::readRequired<std::string>(file, "made");
    auto created = readCreated(file);
    auto settings = readSettings(file);
    auto answers = platform::readRequired<std::vector<SettingsBackup::Answer>>(file, "secureConnectionApps");
    auto externalIP = platform::readRequired<SettingsBackup::ExternalIP>(file, "externalIP");
    auto preferences = platform::readRequired<SettingsBackup::Preferences>(file, "preferences");
    if (!format || !version || !made || !created || !settings || !answers || !externalIP || !preferences)
        return std::nullopt;
    // Filled by position, in the order the header declares the fields. `format` and `made` are
    // both texts, so swapping them would still compile.
    return SettingsBackup{std::move(*format), *version,           std::move(*made),       *created,
                          std::move(*settings), std::move(*answers), std::move(*externalIP), std::move(*preferences)};
}

// True for an empty array too: `unknownKeys` then has no pairs to compare and reports nothing for
// it.
bool isArrayOfObjects(const Json& value) {
    return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& element) { return element.is_object(); });
}

void append(std::vector<std::string>& paths, std::vector<std::string> more) {
    paths.insert(paths.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

std::optional<SettingsBackup::Answer> SettingsBackup::Answer::fromJSON(const Json& json) {
    auto id = platform::readRequired<std::string>(json, "id");
    auto state = platform::readRequired<SecureConnectionApp::State>(json, "state");
    Answer answer;
    if (!id || !state || !platform::readOptional(json, "team", answer.team)) return std::nullopt;
    answer.id = std::move(*id);
    answer.state = *state;
    return answer;
}

std::optional<SettingsBackup::ExternalIP> SettingsBackup::ExternalIP::fromJSON(const Json& json) {
    const Json* sites = platform::member(json, "sites");
    auto refresh = platform::readRequired<int64_t>(json, "refresh");
    auto echo = platform::readRequired<std::string>(json, "echo");
    auto alerts = platform::readRequired<bool>(json, "alerts");
    // These test whether a value was read, not what it is: a `refresh` of 0 and `alerts` set to
    // false both pass.
    if (!sites || !sites->is_array() || !refresh || !echo || !alerts) return std::nullopt;
    ExternalIP externalIP{{}, *refresh, std::move(*echo), *alerts};
    for (const auto& element : *sites) {
        // One site that does not read rejects the whole object; it is not skipped, so a file is
        // never taken over with part of its sites.
        auto site = Site::fromJSON(nlohmann::ordered_json(element));
        if (!site) return std::nullopt;
        externalIP.sites.push_back(std::move(*site));
    }
    return externalIP;
}

std::optional<SettingsBackup::Preferences> SettingsBackup::Preferences::fromJSON(const Json& json) {
    auto notifications = platform::readRequired<bool>(json, "notifications");
    auto appearance = platform::readRequired<std::string>(json, "appearance");
    auto checkUpdates = platform::readRequired<bool>(json, "checkUpdates");
    auto openAtLogin = platform::readRequired<bool>(json, "openAtLogin");
    Preferences preferences;
    if (!notifications || !appearance || !checkUpdates || !openAtLogin ||
        !platform::readOptional(json, "language", preferences.language))
        return std::nullopt;
    preferences.notifications = *notifications;
    preferences.appearance = std::move(*appearance);
    preferences.checkUpdates = *checkUpdates;
    preferences.openAtLogin = *openAtLogin;
    return preferences;
}

SettingsBackup::Preferences SettingsBackup::Preferences::current(const UIModel& model,
                                                                 const platform::UserDefaults& defaults) {
    // Filled by position: `checkForUpdates` and `openAtLogin` are neighbours of the same type, and
    // swapping them would compile.
    return {model.showNotifications.get(), std::string(toString(storedAppAppearance(defaults.persisted()))),
            model.checkForUpdates.get(), model.openAtLogin.get(), chosenLanguage(defaults)};
}

SettingsBackup SettingsBackup::current(const UIModel& model, const std::vector<SecureConnectionApp>& apps,
                                       const FilterSettings& settings, platform::Date now,
                                       const platform::UserDefaults& defaults) {
    // `format` and `version` keep their defaults, so what is written carries the tag and version
    // that `read` accepts.
    SettingsBackup backup;
    backup.settings = settings.snapshot();
    // Download state belongs to this device's copies of the lists.
    for (auto& link : backup.settings.links) {
        link.entries.reset();
        link.updated.reset();
        link.tried.reset();
        link.error.reset();
        link.errorDetail.reset();
    }
    backup.made = appVersion() + " (" + appBuild() + ")";
    backup.created = now;
    for (const auto& app : apps) {
        // A proposed program has no answer from the user yet, so there is nothing to carry over.
        if (app.state != SecureConnectionApp::State::proposed) backup.secureConnectionApps.push_back({app.id, app.team, app.state});
    }
    backup.externalIP = {model.sites.get(), model.refreshInterval.get(), model.echoService.get(), model.showAlerts.get()};
    backup.preferences = Preferences::current(model, defaults);
    return backup;
}

// `read` compares a file with this output. A key that `decode` reads but that is not written here
// would be reported as unknown for each file that has it.
Json SettingsBackup::json() const {
    Json json = Json::object();
    json["format"] = format;
    json["version"] = version;
    json["made"] = made;
    json["created"] = platform::writeDate(created, DateCoding::iso8601);
    json["settings"] = snapshotJSON(settings, DateCoding::iso8601);
    json["secureConnectionApps"] = secureConnectionApps;
    json["externalIP"] = externalIP;
    json["preferences"] = preferences;
    return json;
}

std::string SettingsBackup::encoded() const { return platform::prettyJSON(json()); }

std::variant<SettingsBackup::Reading, SettingsBackup::Failure> SettingsBackup::read(std::string_view bytes) {
    // Checked before parsing, so an oversized file costs no parsing. Exactly 80 << 20 = 83,886,080
    // bytes still pass, in step with `encodedWithinLimit`, which refuses only what is larger.
    if (bytes.size() > largestFile || bytes.starts_with(byteOrderMark)) return Failure::unreadable;
    // A repeated key leaves it open which value the writer meant.
    auto parsed = platform::parseJSONTakingLists(bytes, longLists(), restLimits());
    if (!parsed || !parsed->document.is_object()) return Failure::unreadable;
    const Json& file = parsed->document;
    const Json* format = platform::member(file, "format");
    // The type has to be tested first, as `get_ref` throws on a value that is not a string.
    if (!format || !format->is_string() || format->get_ref<const std::string&>() != formatTag)
        return Failure::unreadable;
    // Must come before `decode`: a later version may have other keys, and the strict decoding
    // would then answer `unreadable` where `newer` is the useful reason.
    if (namesLaterVersion(file)) return Failure::newer;
    auto backup = decode(file);
    if (!backup) return Failure::unreadable;
    // Compared while the long lists are still out of both documents: lists of
    // texts hold no keys.
    auto unknown = unknownKeys(file, backup->json());
    const auto lists = listsOf(backup->settings);
    for (size_t index = 0; index < lists.size(); ++index) {
        // An empty slot means the list was not taken out of the text; the value then stays as
        // decoded.
        if (auto& taken = parsed->lists[index]) *lists[index] = std::move(*taken);
    }
    return Reading{std::move(*backup), std::move(unknown)};
}

std::optional<std::string> SettingsBackup::encodedWithinLimit() const {
    auto bytes = encoded();
    if (bytes.size() > largestFile) return std::nullopt;
    return bytes;
}

// Compares names, not values: a known key whose value has another type is not reported, and an
// unknown key is reported once without going into its value. With `in` {"links": [{"k": 1}, {"k":
// 2}], "x": 1} and `known` {"links": [{}, {}]} the result is "links[].k", "x": the set joins the
// repeats from the two elements.
std::vector<std::string> SettingsBackup::unknownKeys(const Json& in, const Json& known, const std::string& path) {
    std::vector<std::string> paths;
    if (!in.is_object()) return paths;
    for (const auto& [key, value] : in.items()) {
        const std::string keyPath = path.empty() ? key : path + "." + key;
        const Json* knownValue = platform::member(known, key);
        if (!knownValue) {
            paths.push_back(keyPath);
        } else if (value.is_object() && knownValue->is_object()) {
            // Its keys are program identifiers, not settings.
            if (key != "deniedExcept") append(paths, unknownKeys(value, *knownValue, keyPath));
        } else if (isArrayOfObjects(value) && isArrayOfObjects(*knownValue)) {
            std::set<std::string> elementPaths;
            // Elements beyond the shorter array have no partner and are not compared.
            for (size_t index = 0; index < std::min(value.size(), knownValue->size()); ++index) {
                for (auto& elementPath : unknownKeys(value[index], (*knownValue)[index], keyPath + "[]"))
                    elementPaths.insert(std::move(elementPath));
            }
            paths.insert(paths.end(), elementPaths.begin(), elementPaths.end());
        }
    }
    return paths;
}

std::string SettingsBackup::fileName(platform::Date date, const Calendar& calendar) {
    std::string day = date.iso8601().substr(0, 10);  // the UTC day when the calendar has no answer
    if (const auto civil = calendar.civilDay(date)) {
        // A four-digit year takes ten characters and the terminator; with anything longer than the
        // buffer `snprintf` cuts the text and does not write past the end.
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", civil->year, civil->month, civil->day);
        day = text;
    }
    // The extension is added outside the translated pattern, so no translation can change it.
    return localizedFormat("Fenwarden Settings %@", day) + "." + std::string(fileExtension);
}

void to_json(Json& json, const SettingsBackup::Answer& answer) {
    json = Json::object();
    json["id"] = answer.id;
    platform::writeOptional(json, "team", answer.team);
    json["state"] = answer.state;
}

void to_json(Json& json, const SettingsBackup::ExternalIP& externalIP) {
    json = Json::object();
    // Set before the loop so that a list without sites is written as [] and not null, which
    // `fromJSON` would reject as no array.
    json["sites"] = Json::array();
    // A site is written through the ordered JSON type; converting it to `Json` sorts its keys like
    // those of the rest of the document.
    for (const auto& site : externalIP.sites) json["sites"].push_back(Json(nlohmann::ordered_json(site)));
    json["refresh"] = externalIP.refresh;
    json["echo"] = externalIP.echo;
    json["alerts"] = externalIP.alerts;
}

// A key written here that `fromJSON` does not read would be lost without notice, since `read`
// finds it in both documents and does not report it.
void to_json(Json& json, const SettingsBackup::Preferences& preferences) {
    json = Json::object();
    json["notifications"] = preferences.notifications;
    json["appearance"] = preferences.appearance;
    json["checkUpdates"] = preferences.checkUpdates;
    json["openAtLogin"] = preferences.openAtLogin;
    platform::writeOptional(json, "language", preferences.language);
}

}  // namespace fenwarden
