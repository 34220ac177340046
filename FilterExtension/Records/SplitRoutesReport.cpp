/*
 * Turns the split routes state and its shared-address entries into JSON and back. Each fromJSON
 * fills a default record through a RecordReader and lets the reader's result decide whether a
 * record comes out at all.
 */
#include "FilterExtension/Records/SplitRoutesReport.h"

#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {

std::optional<SplitRoutesReport::Shared> SplitRoutesReport::Shared::fromJSON(const nlohmann::json& json) {
    Shared shared;
    RecordReader reader(json);
    reader.required("site", shared.site).required("listed", shared.listed);
    return reader.result(std::move(shared));
}

void to_json(nlohmann::json& json, const SplitRoutesReport::Shared& shared) {
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    json = {{"site", shared.site}, {"listed", shared.listed}};
}

std::optional<SplitRoutesReport> SplitRoutesReport::fromJSON(const nlohmann::json& json) {
    SplitRoutesReport report;
    RecordReader reader(json);
    reader.required("active", report.active)
        .required("sites", report.sites)
        .required("networks", report.networks)
        .optional("problem", report.problem)
        .optional("leftOut", report.leftOut)
        .optional("dnsProxy", report.dnsProxy)
        .optional("shared", report.shared);
    return reader.result(std::move(report));
}

void to_json(nlohmann::json& json, const SplitRoutesReport& report) {
    json = {{"active", report.active}, {"sites", report.sites}, {"networks", report.networks}};
    // The optional fields come after the assignment above, which replaces the whole value and
    // would wipe out anything written earlier.
    platform::writeOptional(json, "problem", report.problem);
    platform::writeOptional(json, "leftOut", report.leftOut);
    platform::writeOptional(json, "dnsProxy", report.dnsProxy);
    platform::writeOptional(json, "shared", report.shared);
}

}  // namespace fenwarden
