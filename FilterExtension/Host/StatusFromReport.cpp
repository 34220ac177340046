#include "FilterExtension/Host/StatusFromReport.h"

namespace fenwarden {

namespace {

std::optional<bool> onlyWhenTrue(bool flag) { return flag ? std::optional<bool>(true) : std::nullopt; }

}  // namespace

FilterStatus statusFromReport(const FilterState::Report& report) {
    FilterStatus status;
    status.mode = report.mode;
    status.revertAt = report.revertAt;
    status.listEntries = report.listEntries;
    status.route = report.route;
    status.tunnelUp = report.tunnelUp;
    status.counts = report.counts;
    status.recent = report.recent;
    status.startedAt = report.startedAt;
    status.blockedToday = report.blockedToday;
    status.proposedApps = report.proposedApps;
    status.connectingApps = report.connectingApps;
    status.ownLookups = report.ownLookups;
    status.askingApps = report.askingApps;
    status.proxyClient = report.proxyClient;
    status.proxyUnchecked = report.proxyUnchecked;
    status.proxyOwner = report.proxyOwner;

    status.armed = report.armed;
    status.lookupsPast = report.lookupsPast;
    status.chosen = report.chosen;
    status.programsSearched = report.programsSearched;
    status.filtering = report.filtering;
    status.rulesFailed = report.rulesFailed;

    if (!report.closedUnseen.empty()) status.closedUnseen = report.closedUnseen;
    status.signInBlocked = onlyWhenTrue(report.signInBlocked);
    status.proxyElsewhere = onlyWhenTrue(report.proxyElsewhere);
    return status;
}

}  // namespace fenwarden
