/*
 * Turns the site watch report and its per-site entries into JSON and back. Each type has a
 * fromJSON that fills a fresh value through a RecordReader and a to_json that writes the same
 * keys. The key strings are the only link between the two directions, so a field added or renamed
 * in one must change in the other as well.
 */
#include "FilterExtension/Records/SiteWatchReport.h"

#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {

std::optional<SiteWatchReport::Site> SiteWatchReport::Site::fromJSON(const nlohmann::json& json) {
    Site site;
    RecordReader reader(json);
    reader.required("host", site.host)
        .optional("directIP", site.directIP)
        .optional("direct", site.direct)
        .optional("viaServerIP", site.viaServerIP)
        .optional("viaServer", site.viaServer)
        .optional("unmeasurable", site.unmeasurable)
        .optional("byServer", site.byServer)
        .optional("viaServerCountries", site.viaServerCountries)
        .required("current", site.current)
        .optional("at", site.at);
    return reader.result(std::move(site));
}

void to_json(nlohmann::json& json, const SiteWatchReport::Site& site) {
    // This assignment replaces the whole JSON value, so it has to come before the optional fields
    // are added. It always writes the two keys that fromJSON requires.
    json = {{"host", site.host}, {"current", site.current}};
    platform::writeOptional(json, "directIP", site.directIP);
    platform::writeOptional(json, "direct", site.direct);
    platform::writeOptional(json, "viaServerIP", site.viaServerIP);
    platform::writeOptional(json, "viaServer", site.viaServer);
    platform::writeOptional(json, "unmeasurable", site.unmeasurable);
    platform::writeOptional(json, "byServer", site.byServer);
    platform::writeOptional(json, "viaServerCountries", site.viaServerCountries);
    platform::writeOptional(json, "at", site.at);
}

std::optional<SiteWatchReport> SiteWatchReport::fromJSON(const nlohmann::json& json) {
    SiteWatchReport report;
    RecordReader reader(json);
    reader.required("sites", report.sites).optional("changedAt", report.changedAt);
    return reader.result(std::move(report));
}

void to_json(nlohmann::json& json, const SiteWatchReport& report) {
    // The inner braces form a key and value pair, the outer ones the object; with one pair of
    // braces fewer the result would be a two-element array. A report without sites still writes
    // the key.
    json = {{"sites", report.sites}};
    platform::writeOptional(json, "changedAt", report.changedAt);
}

}  // namespace fenwarden
