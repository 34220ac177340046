/*
 * Collects the hosts that the filter blocked for one application since a given time, and matches a
 * site against them. askClosedHosts has several possible endings, namely a failed connection, the
 * time limit and the reply; they share one completion, so whichever comes first answers and the
 * later ones do nothing.
 */
#include "Fenwarden/ExternalIP/ClosedHosts.h"

#include <algorithm>

#include "Fenwarden/ControlClient/FilterController.h"
#include "Fenwarden/ControlClient/FilterXPCProxy.h"
#include "Fenwarden/ControlClient/ReplyDecoders.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/OnceFlag.h"

namespace fenwarden {

std::set<std::string> closedHosts(const std::vector<FilterEvent>& events, const std::optional<std::string>& app,
                                  platform::Date since) {
    platform::Date from = since.adding(-1);
    std::set<std::string> hosts;
    for (const FilterEvent& event : events)
        if (event.blocked && event.app == app && !(event.time < from) && event.host) hosts.insert(*event.host);
    return hosts;
}

void askClosedHosts(FilterController& controller, const std::optional<std::string>& app, platform::Date since,
                    std::function<void(std::set<std::string>)> done) {
    platform::OnceCompletion<std::set<std::string>> once(std::move(done));
    auto proxy = controller.proxy([once] { once({}); });
    if (!proxy) return (void)once({});
    // Started before the request is sent, so the wait covers the whole exchange.
    platform::DispatchQueue::main().asyncAfter(closedHostsWait, [once] { once({}); });
    proxy->blockLogWithLimit(closedHostsLimit, [once, app, since](const platform::Bytes& data) {
        decodeBlockLogReply(data, [once, app, since](std::optional<std::vector<FilterEvent>> events) {
            if (!events) return (void)once({});
            // A daemon that sends more than asked gets no more attention.
            if (events->size() > size_t(closedHostsLimit)) events->erase(events->begin() + closedHostsLimit, events->end());
            once(closedHosts(*events, app, since));
        });
    });
}

// For the site "example.com" (11 characters), "shop.example.com" (16) has a dot at index 16 - 11 -
// 1 = 4 and matches. "myexample.com" (13) has a "y" at index 1 and does not, though it ends in the
// same text.
bool closesSite(const std::set<std::string>& hosts, std::string_view site) {
    return std::any_of(hosts.begin(), hosts.end(), [site](const std::string& host) {
        return host.size() > site.size() ? host.ends_with(site) && host[host.size() - site.size() - 1] == '.'
                                         : host == site;
    });
}

}  // namespace fenwarden
