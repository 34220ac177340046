#include "Fenwarden/ExternalIP/ClosedHosts.h"

#include <algorithm>

namespace fenwarden {

std::set<std::string> closedHosts(const std::vector<FilterEvent>& events, const std::optional<std::string>& app,
                                  platform::Date since) {
    platform::Date from = since.adding(-1);
    std::set<std::string> hosts;
    for (const FilterEvent& event : events)
        if (event.blocked && event.app == app && !(event.time < from) && event.host) hosts.insert(*event.host);
    return hosts;
}

bool closesSite(const std::set<std::string>& hosts, std::string_view site) {
    return std::any_of(hosts.begin(), hosts.end(), [site](const std::string& host) {
        return host.size() > site.size() ? host.ends_with(site) && host[host.size() - site.size() - 1] == '.'
                                         : host == site;
    });
}

}  // namespace fenwarden
