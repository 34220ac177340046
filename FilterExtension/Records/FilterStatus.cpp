#include "FilterExtension/Records/FilterStatus.h"

#include "FilterExtension/Records/RecordCoding.h"

namespace fenwarden {

std::optional<FilterStatus> FilterStatus::fromJSON(const nlohmann::json& json) {
    FilterStatus status;
    RecordReader reader(json);
    reader.required("mode", status.mode, parseMode)
        .optional("revertAt", status.revertAt)
        .required("listEntries", status.listEntries)
        .optional("route", status.route)
        .required("tunnelUp", status.tunnelUp)
        .required("counts", status.counts)
        .required("recent", status.recent)
        .required("startedAt", status.startedAt)
        .optional("armed", status.armed)
        .optional("lookupsPast", status.lookupsPast)
        .optional("chosen", status.chosen)
        .optional("programsSearched", status.programsSearched)
        .optional("blockedToday", status.blockedToday)
        .optional("yieldedToTamsel", status.yieldedToTamsel)
        .optional("proposedApps", status.proposedApps)
        .optional("connectingApps", status.connectingApps)
        .optional("filtering", status.filtering)
        .optional("ownLookups", status.ownLookups)
        .optional("closedUnseen", status.closedUnseen)
        .optional("elsewhere", status.elsewhere)
        .optional("mayTakeControl", status.mayTakeControl)
        .optional("rulesFailed", status.rulesFailed)
        .optional("askingApps", status.askingApps)
        .optional("signInBlocked", status.signInBlocked)
        .optional("proxyClient", status.proxyClient)
        .optional("proxyUnchecked", status.proxyUnchecked)
        .optional("proxyOwner", status.proxyOwner)
        .optional("proxyElsewhere", status.proxyElsewhere)
        .optional("siteWatch", status.siteWatch)
        .optional("splitRoutes", status.splitRoutes);
    return reader.result(std::move(status));
}

void to_json(nlohmann::json& json, const FilterStatus& status) {
    json = {{"mode", std::string(toString(status.mode))},
            {"listEntries", status.listEntries},
            {"tunnelUp", status.tunnelUp},
            {"counts", status.counts},
            {"recent", status.recent},
            {"startedAt", status.startedAt}};
    platform::writeOptional(json, "revertAt", status.revertAt);
    platform::writeOptional(json, "route", status.route);
    platform::writeOptional(json, "armed", status.armed);
    platform::writeOptional(json, "lookupsPast", status.lookupsPast);
    platform::writeOptional(json, "chosen", status.chosen);
    platform::writeOptional(json, "programsSearched", status.programsSearched);
    platform::writeOptional(json, "blockedToday", status.blockedToday);
    platform::writeOptional(json, "yieldedToTamsel", status.yieldedToTamsel);
    platform::writeOptional(json, "proposedApps", status.proposedApps);
    platform::writeOptional(json, "connectingApps", status.connectingApps);
    platform::writeOptional(json, "filtering", status.filtering);
    platform::writeOptional(json, "ownLookups", status.ownLookups);
    platform::writeOptional(json, "closedUnseen", status.closedUnseen);
    platform::writeOptional(json, "elsewhere", status.elsewhere);
    platform::writeOptional(json, "mayTakeControl", status.mayTakeControl);
    platform::writeOptional(json, "rulesFailed", status.rulesFailed);
    platform::writeOptional(json, "askingApps", status.askingApps);
    platform::writeOptional(json, "signInBlocked", status.signInBlocked);
    platform::writeOptional(json, "proxyClient", status.proxyClient);
    platform::writeOptional(json, "proxyUnchecked", status.proxyUnchecked);
    platform::writeOptional(json, "proxyOwner", status.proxyOwner);
    platform::writeOptional(json, "proxyElsewhere", status.proxyElsewhere);
    platform::writeOptional(json, "siteWatch", status.siteWatch);
    platform::writeOptional(json, "splitRoutes", status.splitRoutes);
}

}  // namespace fenwarden
