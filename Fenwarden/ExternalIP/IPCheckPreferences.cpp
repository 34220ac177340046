/*
 * Turns the stored defaults into the checks' choices, and the site list into the settings for the
 * daemon's site watch.
 */
#include "Fenwarden/ExternalIP/IPCheckPreferences.h"

namespace fenwarden {

IPCheckPreferences IPCheckPreferences::read(const platform::DefaultsValue::Dictionary& domain) {
    IPCheckPreferences preferences;
    // A value of another type leaves the default of 300 in place.
    if (auto found = domain.find("ipRefresh"); found != domain.end())
        if (const int64_t* seconds = found->second.getIf<int64_t>()) preferences.refresh = *seconds;
    if (auto echo = platform::defaults::readText(domain, "echo"); echo == "amazon" || echo == "dyn")
        preferences.echo = *echo;
    preferences.alerts = platform::defaults::readBool(domain, "ipAlerts").value_or(true);
    return preferences;
}

SiteWatchSettings siteWatchSettings(const std::vector<Site>& sites, const std::string& echo) {
    SiteWatchSettings settings;
    for (const Site& site : sites) {
        // Only sites that block get past this, which the unchecked reads of `site.rule` below rely
        // on.
        if (!site.blocksOnMismatch()) continue;
        settings.sites.push_back({site.host, site.rule->kind == CountryRule::Kind::only, site.rule->countries,
                                  site.related.value_or(std::vector<std::string>{})});
    }
    // "dyn" is passed on as it is; "auto" leaves `echo` unset.
    if (echo != "auto") settings.echo = echo;
    return settings;
}

}  // namespace fenwarden
