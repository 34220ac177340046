#pragma once

// The measurements the running program's site checks make: the site's own
// trace page over the checks' session, the echo probe, the daemon's
// measurement and the application's country database.

#include <string>

#include "Fenwarden/ExternalIP/SiteMeasurement.h"
#include "FilterExtension/Records/SiteProbe/GeoDB.h"

namespace fenwarden {

class FilterController;

// `filter` must outlive the probes.
SiteProbes standardSiteProbes(FilterController& filter);
// The secure connection's exit, as the probe's trace host sees it.
TunnelExit::Lookup standardExitLookup();
// Country, network and region of an address; empty texts and no region
// without a database or an entry.
IPInfo locateAddress(const GeoDB* database, const std::string& address);

}  // namespace fenwarden
