/*
 * Converts the traffic statistics between records and JSON, and routes between enum cases and
 * texts. Each fromJSON starts from a default record, names its required and optional keys to a
 * RecordReader and returns the reader's result. Each to_json first assigns an object with the
 * required fields and then adds the optional ones, since the assignment replaces whatever the
 * value held. One table serves both directions of the route conversion, so a new route needs its
 * entry there.
 */
#include "FilterExtension/Records/TrafficReport.h"

#include <array>
#include <utility>

#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {

namespace {

using Route = TrafficReport::Route;

// In the order of the cases.
constexpr std::array<std::pair<Route, std::string_view>, 7> routeTexts{{
    {Route::secure, "secure"},
    {Route::directListed, "directListed"},
    {Route::direct, "direct"},
    {Route::secureServer, "secureServer"},
    {Route::local, "local"},
    {Route::proxy, "proxy"},
    {Route::directSignIn, "directSignIn"},
}};

}  // namespace

// Walks the table and returns a view of a string literal, which stays valid for the whole run. A
// value with no entry in the table gives an empty text.
std::string_view toString(Route route) {
    for (const auto& [value, text] : routeTexts) {
        if (value == route) return text;
    }
    return {};
}

// The reverse of toString over the same table: "proxy" gives Route::proxy, while "Proxy" or an
// empty text gives nothing.
std::optional<Route> parseRoute(std::string_view text) {
    for (const auto& [value, routeText] : routeTexts) {
        if (routeText == text) return value;
    }
    return std::nullopt;
}

// Without this overload the JSON library would write the enum as its number, and parseRoute could
// not read that back.
void to_json(nlohmann::json& json, Route route) { json = std::string(toString(route)); }

std::optional<TrafficReport::ProgramFile> TrafficReport::ProgramFile::fromJSON(const nlohmann::json& json) {
    ProgramFile file;
    RecordReader reader(json);
    reader.optional("path", file.path).optional("team", file.team);
    return reader.result(std::move(file));
}

void to_json(nlohmann::json& json, const TrafficReport::ProgramFile& file) {
    // Both fields are optional, so there is no required pair to build the object from and it is
    // made empty first.
    json = nlohmann::json::object();
    platform::writeOptional(json, "path", file.path);
    platform::writeOptional(json, "team", file.team);
}

std::optional<TrafficReport::Connection> TrafficReport::Connection::fromJSON(const nlohmann::json& json) {
    Connection connection;
    RecordReader reader(json);
    // The route travels as text, so its reader is given parseRoute; the other fields need no
    // converter of their own here.
    reader.required("app", connection.app)
        .required("address", connection.address)
        .required("route", connection.route, parseRoute)
        .required("opened", connection.opened)
        .required("sent", connection.sent)
        .required("received", connection.received)
        .optional("file", connection.file)
        .optional("id", connection.id)
        .optional("country", connection.country);
    return reader.result(std::move(connection));
}

void to_json(nlohmann::json& json, const TrafficReport::Connection& connection) {
    // The route goes through its own to_json and comes out as text, for example "secure".
    json = {{"app", connection.app},       {"address", connection.address}, {"route", connection.route},
            {"opened", connection.opened}, {"sent", connection.sent},       {"received", connection.received}};
    platform::writeOptional(json, "file", connection.file);
    platform::writeOptional(json, "id", connection.id);
    platform::writeOptional(json, "country", connection.country);
}

std::optional<TrafficReport::Day> TrafficReport::Day::fromJSON(const nlohmann::json& json) {
    Day day;
    RecordReader reader(json);
    // The hour lists, the files and the merged names may be absent, so a record without them still
    // reads.
    reader.required("day", day.day)
        .required("secure", day.secure)
        .required("direct", day.direct)
        .required("programs", day.programs)
        .optional("secureHours", day.secureHours)
        .optional("directHours", day.directHours)
        .optional("files", day.files)
        .optional("merged", day.merged);
    return reader.result(std::move(day));
}

void to_json(nlohmann::json& json, const TrafficReport::Day& day) {
    // The keys have to match those in Day::fromJSON letter for letter. Day and month files are
    // kept in this form too, so a changed key also affects what is already stored.
    json = {{"day", day.day}, {"secure", day.secure}, {"direct", day.direct}, {"programs", day.programs}};
    platform::writeOptional(json, "secureHours", day.secureHours);
    platform::writeOptional(json, "directHours", day.directHours);
    platform::writeOptional(json, "files", day.files);
    platform::writeOptional(json, "merged", day.merged);
}

std::optional<TrafficReport::Addresses> TrafficReport::Addresses::fromJSON(const nlohmann::json& json) {
    Addresses addresses;
    RecordReader reader(json);
    reader.required("day", addresses.day)
        .required("programs", addresses.programs)
        .optional("merged", addresses.merged)
        .optional("countries", addresses.countries);
    return reader.result(std::move(addresses));
}

void to_json(nlohmann::json& json, const TrafficReport::Addresses& addresses) {
    // The nested maps become nested objects: program key, then address, then route text, then
    // bytes.
    json = {{"day", addresses.day}, {"programs", addresses.programs}};
    platform::writeOptional(json, "merged", addresses.merged);
    platform::writeOptional(json, "countries", addresses.countries);
}

std::optional<TrafficReport> TrafficReport::fromJSON(const nlohmann::json& json) {
    TrafficReport report;
    RecordReader reader(json);
    reader.required("open", report.open).required("today", report.today);
    return reader.result(std::move(report));
}

void to_json(nlohmann::json& json, const TrafficReport& report) {
    // The connections and the day are converted by the overloads above, so a change to their
    // fields needs none here.
    json = {{"open", report.open}, {"today", report.today}};
}

}  // namespace fenwarden
