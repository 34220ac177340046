/*
 * Builds the technical report's JSON and the lines naming the application and system. A status
 * passes through filteredStatus, which copies listed keys only and then shortens paths, drops site
 * addresses and replaces shared routes with their number. The settings are reported beside it,
 * with lists given as counts. limitedTechnicalReport joins both parts and drops recent events
 * while the text is too long. The functions keep no state between calls.
 */
#include "Fenwarden/SupportReport/TechnicalReport.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Settings/FilterSettings.h"
#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

using Json = nlohmann::json;

// An os-release file is a few hundred bytes.
constexpr size_t osReleaseLimit = 64 * 1024;

// A status key missing from this list doesn't reach the report, so a new status member has to be
// added here to be seen.
constexpr std::array<std::string_view, 29> reportStatusKeys{
    "mode",           "revertAt",         "listEntries",    "route",         "tunnelUp",       "counts",
    "recent",         "startedAt",        "armed",          "lookupsPast",   "chosen",         "programsSearched",
    "blockedToday",   "proposedApps",     "connectingApps", "filtering",     "ownLookups",     "elsewhere",
    "rulesFailed",    "askingApps",       "signInBlocked",  "proxyClient",   "proxyUnchecked", "proxyOwner",
    "proxyElsewhere", "yieldedToTamsel",  "closedUnseen",   "siteWatch",     "splitRoutes",
};

// Keys whose texts may name programs by their paths.
constexpr std::array<std::string_view, 7> pathKeys{"proposedApps", "connectingApps", "ownLookups", "askingApps",
                                                   "proxyClient",  "proxyOwner",     "closedUnseen"};

// The parts of a watched site that tell where the user goes.
constexpr std::array<std::string_view, 3> siteAddressKeys{"host", "directIP", "viaServerIP"};

// The last component of a path ("/usr/bin/curl" → "curl", "/a/b/" → "b").
std::string lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    const auto slash = path.rfind('/');
    // A text without a slash is returned whole, and so is the root "/", whose last component would
    // otherwise be empty.
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

void shortenPath(Json& value) {
    // Texts without a slash, such as an identifier, stay as they are.
    if (value.is_string() && value.get_ref<const std::string&>().find('/') != std::string::npos)
        value = lastPathComponent(value.get_ref<const std::string&>());
}

bool allOf(const Json& list, bool (Json::*kind)() const noexcept) {
    // An empty array passes too, which is harmless as the callers then loop over nothing.
    return list.is_array() && std::all_of(list.begin(), list.end(), [&](const Json& element) { return (element.*kind)(); });
}

void shortenPaths(Json& status) {
    for (const auto key : pathKeys) {
        const auto found = status.find(key);
        if (found == status.end()) continue;
        // A key may hold one text or a list of texts; both forms are handled, and a value of
        // another type is left alone.
        if (found->is_string()) shortenPath(*found);
        if (allOf(*found, &Json::is_string)) {
            for (auto& text : *found) shortenPath(text);
        }
    }
    const auto recent = status.find("recent");
    if (recent != status.end() && allOf(*recent, &Json::is_object)) {
        for (auto& event : *recent) {
            if (const auto app = event.find("app"); app != event.end()) shortenPath(*app);
        }
    }
}

// The watched sites' entries without their addresses.
void reportSiteEntries(Json& status) {
    const auto siteWatch = status.find("siteWatch");
    if (siteWatch == status.end() || !siteWatch->is_object()) return;
    const auto sites = siteWatch->find("sites");
    if (sites == siteWatch->end() || !allOf(*sites, &Json::is_object)) return;
    for (auto& site : *sites) {
        // Erasing by key does nothing when the site lacks that member.
        for (const auto key : siteAddressKeys) site.erase(std::string(key));
    }
}

void countSharedRoutes(Json& status) {
    const auto splitRoutes = status.find("splitRoutes");
    if (splitRoutes == status.end() || !splitRoutes->is_object()) return;
    const auto shared = splitRoutes->find("shared");
    // The list gives way to its length: three shared routes become the number 3.
    if (shared != splitRoutes->end() && shared->is_array()) *shared = shared->size();
}

// Quotes, backslashes and control characters with a backslash, as a program
// reader expects: \n \r \t \0 or \u{1B}.
std::string quotedMessage(std::string_view text) {
    std::string result = "\"";
    // Works on scalars, not bytes, so that the 0x80 to 0x9F test meets real control characters and
    // not the trailing bytes of ordinary UTF-8 letters.
    for (const char32_t scalar : platform::text::toScalars(text)) {
        switch (scalar) {
        case U'"': result += "\\\""; break;
        case U'\\': result += "\\\\"; break;
        case U'\n': result += "\\n"; break;
        case U'\r': result += "\\r"; break;
        case U'\t': result += "\\t"; break;
        case U'\0': result += "\\0"; break;
        default:
            if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%X}", unsigned(scalar));
                result += escape;
            } else {
                platform::text::appendScalar(result, scalar);
            }
        }
    }
    return result + "\"";
}

// A value of an os-release line without its shell quotes.
std::string unquoted(std::string_view value) {
    // Quotes are removed only as a matching pair; a lone quote character is too short to be one
    // and is kept.
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front())
        return std::string(value);
    const bool escapes = value.front() == '"';
    value = value.substr(1, value.size() - 2);
    std::string text;
    for (size_t index = 0; index < value.size(); ++index) {
        // Backslashes escape only inside double quotes: "a\$b" gives a$b, while the same text in
        // single quotes keeps its backslash. A backslash at the very end has nothing to escape and
        // is kept.
        if (escapes && value[index] == '\\' && index + 1 < value.size()) ++index;
        text.push_back(value[index]);
    }
    return text;
}

std::map<std::string, std::string> osReleaseFields(std::string_view text) {
    std::map<std::string, std::string> fields;
    for (const auto line : platform::text::splitLines(text)) {
        const auto trimmed = platform::text::trimWhitespace(line);
        const auto equals = trimmed.find('=');
        if (trimmed.starts_with('#') || equals == std::string_view::npos) continue;
        // Splits at the first "=", so a value may contain more of them: VERSION_ID="12" gives 12
        // under VERSION_ID. A repeated name keeps its last value.
        fields[std::string(trimmed.substr(0, equals))] = unquoted(trimmed.substr(equals + 1));
    }
    return fields;
}

std::string kernelRelease() {
    struct utsname names {};
    // A failed call gives an empty release.
    return ::uname(&names) == 0 ? names.release : "";
}

}  // namespace

std::string appVersionLine() { return "Fenwarden " + appVersion() + " (" + appBuild() + ")"; }

std::string systemVersionLine() {
    return systemVersionLine({"/etc/os-release", "/usr/lib/os-release"}, kernelRelease());
}

std::string systemVersionLine(const std::vector<std::filesystem::path>& osReleaseFiles, std::string_view kernelRelease) {
    const std::string kernel = "Linux " + std::string(kernelRelease);
    for (const auto& file : osReleaseFiles) {
        const auto text = platform::readTextFile(file, osReleaseLimit);
        // Only an unreadable file leads on to the next one. The first that can be read decides,
        // even if it lacks both fields.
        if (!text) continue;
        const auto fields = osReleaseFields(*text);
        const auto name = fields.find("NAME");
        const auto version = fields.find("VERSION_ID");
        // With only VERSION_ID=12 in the file and kernel 6.1.0, the result is "Linux 12 (Linux
        // 6.1.0)".
        std::string line = name != fields.end() ? name->second : "Linux";  // the format's own default
        if (version != fields.end() && !version->second.empty()) line += " " + version->second;
        return line + " (" + kernel + ")";
    }
    return kernel;
}

std::string setupText(const FilterController::Setup& setup) {
    using Kind = FilterController::Setup::Kind;
    // Without a default case a compiler can warn when a new kind isn't handled here; the empty
    // text below serves only values outside the enumeration.
    switch (setup.kind) {
    case Kind::failed: return "failed(" + quotedMessage(setup.text) + ")";
    case Kind::waiting: return "waiting";
    case Kind::installing: return "installing";
    case Kind::needsApproval: return "needsApproval";
    case Kind::ready: return "ready";
    case Kind::removed: return "removed";
    }
    return "";
}

Json reportSettings(const FilterSettings& settings, const FilterController::Setup& setup) {
    const auto& links = settings.links.get();
    Json report = Json::object();
    report["app"] = appVersionLine();
    report["checkLookups"] = settings.checkLookups.get();
    report["checkRoutes"] = settings.checkRoutes.get();
    report["closed"] = settings.closedList.get().size();
    report["closedPrograms"] = settings.deniedApps.get().size();
    report["listMode"] = settings.listMode.get();
    report["setup"] = setupText(setup);
    report["splitRoutes"] = settings.splitRoutes.get();
    // Counts the enabled links only, unlike the two sizes above, which take in whole lists.
    report["subscriptions"] = std::count_if(links.begin(), links.end(), [](const ListLink& link) { return link.enabled; });
    report["system"] = systemVersionLine();
    return report;
}

Json reportStatus(const FilterStatus& status) { return filteredStatus(Json(status)); }

Json filteredStatus(const Json& status) {
    Json filtered = Json::object();
    for (const auto key : reportStatusKeys) {
        if (const Json* value = platform::member(status, key)) filtered[std::string(key)] = *value;
    }
    // These steps change the filtered copy in place; the caller's status stays whole.
    shortenPaths(filtered);
    reportSiteEntries(filtered);
    countSharedRoutes(filtered);
    return filtered;
}

std::string technicalReportText(const Json& report, const std::optional<Json>& status, bool pretty) {
    Json whole = report;
    // Without a status the member is absent, not null.
    if (status) whole["status"] = *status;
    return pretty ? platform::prettyJSON(whole) : platform::compactJSON(whole);
}

// The status is taken by value, because the events are cut from this copy.
std::string limitedTechnicalReport(const Json& report, std::optional<Json> status, bool pretty) {
    std::string text = technicalReportText(report, status, pretty);
    while (text.size() > reportSizeLimit) {
        if (!status) break;
        const auto recent = status->find("recent");
        // Events are the only part that can shrink. Once they are gone, the text is returned even
        // if it is still over the limit.
        if (recent == status->end() || !recent->is_array() || recent->empty()) break;
        // Drops a quarter from the front each round: 100 events become 75, then 57. Below four it
        // drops one at a time, so each round makes progress and the loop ends.
        const size_t dropped = recent->size() >= 4 ? recent->size() / 4 : 1;
        recent->erase(recent->begin(), recent->begin() + std::ptrdiff_t(dropped));
        text = technicalReportText(report, status, pretty);
    }
    return text;
}

}  // namespace fenwarden
