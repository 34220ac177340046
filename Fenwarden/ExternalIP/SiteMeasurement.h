#pragma once

// The check of one watched site along the path its way rules give: the
// application's own trace and echo probe, the daemon's measurement, or
// nothing. The checks of a pass run at once on worker threads; each ends
// exactly once with a state, and they share one lookup of the secure
// connection's exit.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fenwarden/Core/AddressState.h"
#include "Fenwarden/Core/Site.h"
#include "Fenwarden/ExternalIP/WayRules.h"
#include "FilterExtension/Records/IPInfo.h"
#include "FilterExtension/Records/SiteProbe/EchoServices.h"
#include "Platform/Dispatch/CancelToken.h"

namespace fenwarden {

using AddressAnswer = std::function<void(std::optional<std::string> address)>;

// The secure connection's exit for one pass: known from a site's own trace,
// else looked up once, however many checks ask. Thread-safe; held in a
// shared_ptr, which a running lookup keeps alive.
class TunnelExit : public std::enable_shared_from_this<TunnelExit> {
public:
    // Looks the exit up; `throughTunnel` holds its connections to tunnels.
    using Lookup = std::function<void(bool throughTunnel, AddressAnswer done)>;

    explicit TunnelExit(Lookup lookup) : lookup(std::move(lookup)) {}

    // A site's trace saw the exit; the first one learnt stays.
    void learn(const std::string& address);
    // `done` once: the known exit at once, else the answer of the one lookup,
    // which the first asker starts.
    void exit(bool throughTunnel, AddressAnswer done);

private:
    void answer(std::optional<std::string> address);

    Lookup lookup;
    std::mutex mutex;
    std::optional<std::string> known{};
    bool started = false;
    std::optional<std::optional<std::string>> looked{};
    std::vector<AddressAnswer> waiting{};
};

// What a measurement asks of the world; each answer comes once, on any thread.
struct SiteProbes {
    // The site's own trace page (traceSite).
    std::function<void(const std::string& host, AddressAnswer done)> trace{};
    // The echo probe of the site (SiteProbe::measure without interface);
    // once `cancel` is cancelled its outcome is no longer awaited.
    std::function<void(const std::string& host, std::vector<Echo> echoes, bool throughTunnel,
                       platform::CancelToken cancel, std::function<void(SiteProbe::Outcome)> done)>
        probe{};
    // The daemon's measurement on the physical network: only its address.
    std::function<void(const std::string& host, const std::string& echo, AddressAnswer done)> byFilter{};
    // Country, network and region of an address from the country database.
    std::function<IPInfo(const std::string& address)> locate{};
};

// One measurement of a host along a path.
void measureSite(const SiteProbes& probes, const std::string& host, WayRules::Way way, const std::string& echo,
                 const std::shared_ptr<TunnelExit>& exit, std::function<void(AddressState)> done);

// A site's check: measured along its way (the usual one without rules), and
// once more when the address found differs from `previous`.
void checkSite(const SiteProbes& probes, const Site& site, const std::optional<WayRules>& rules,
               const std::string& echo, const std::shared_ptr<TunnelExit>& exit,
               const std::optional<std::string>& previous,
               std::function<void(std::pair<platform::UUID, AddressState>)> done);

}  // namespace fenwarden
