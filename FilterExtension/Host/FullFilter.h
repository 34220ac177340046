#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"
#include "FenwardenRules/Configuration/FilterConfig.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FenwardenRules/Lineage/LaunchedProgram.h"
#include "FilterExtension/Host/FullControl.h"
#include "FilterExtension/Records/SiteProbe/EchoServices.h"

namespace fenwarden {

class OpenConnections;
class RealNetworks;
class SiteExitWatch;
class SplitRoutes;
class TamselWatch;

// Joins the filter core and the control server to the extension's own
// services: split routes, the site exit watch, the traffic statistics and the
// sibling edition's watch. It keeps no state: every answer comes from a
// service, each asked under its own lock for the one read or call it serves,
// never two locks at once. Nothing here logs.
//
// Hooks and control operations arrive on many threads at once; the document
// replies and the external address run on the global pool and reply exactly
// once, after the operation returned.
class FullFilter final : public FilterAddOn, public FullControl {
public:
    // The services the add-on forwards to and the facts it reads besides
    // them. `standard()` wires the shared ones, each made on first use.
    class Neighbours {
    public:
        using AddressCompletion = std::function<void(std::optional<std::string> address)>;

        virtual ~Neighbours() = default;

        virtual SplitRoutes& splitRoutes() = 0;
        virtual SiteExitWatch& siteWatch() = 0;
        virtual OpenConnections& statistics() = 0;
        virtual TamselWatch& tamsel() = 0;
        virtual RealNetworks& realNetworks() = 0;

        // A copy of the configuration in force, without its list texts.
        virtual FilterConfig configuration() = 0;
        // Takes the programs' decisions over into the filter state.
        virtual void adopt(const std::vector<SecureConnectionApp>& apps) = 0;
        virtual std::optional<std::string> defaultRoute(bool fresh) = 0;
        virtual bool isTunnel(const std::string& interface) = 0;
        virtual bool defaultIsTunnel() = 0;
        // The tunnel guard knows a tunnel.
        virtual bool hasTunnel() = 0;
        // Names learned from DNS answers for the address.
        virtual std::vector<std::string> lookedUpNames(const std::string& address) = 0;
        // The country of an address; none without a country database.
        virtual std::optional<std::string> country(const std::string& ip) = 0;
        virtual std::vector<LaunchedProgram> launchedPrograms(const LaunchedQuery& query) = 0;
        // The exit address through the echo services, past the tunnels.
        virtual void exitAddress(const std::string& site, std::vector<Echo> echoes,
                                 std::optional<std::string> interface, AddressCompletion completion) = 0;

        static Neighbours& standard();
    };

    explicit FullFilter(Neighbours& neighbours);

    static std::shared_ptr<FullFilter> shared();

    // Under which route a connection's traffic is counted; none when it is not counted.
    std::optional<TrafficReport::Route> route(const Connection& connection);

    // FilterAddOn
    bool extendedRules() const override;
    bool yields() const override;
    bool watchesSites() const override;
    bool keepsSiteFlows() const override;
    std::optional<SiteExit> siteExit(const std::vector<std::string>& names,
                                     const std::optional<std::string>& tunnel) override;
    void whenExitSettled(const std::string& site, double within, std::function<void()> callback) override;
    void networkChanged() override;
    bool followsNetwork() const override;
    void rulesChanged() override;
    bool follows(const Connection& connection, const platform::UUID& flow) override;
    void traffic(const platform::UUID& flow, int64_t sent, int64_t received, bool closed) override;
    void wentDirectly(const platform::UUID& flow, std::optional<Policy::Reason> reason) override;
    void started() override;
    void stopped() override;
    bool readsAnswers() const override;
    void answered(const DNSMessage& message) override;
    bool readsNames() const override;
    bool wantsName(const std::string& address) override;
    void named(const std::string& host, const std::string& address) override;
    bool refusesDiscovery(const std::string& server) override;
    bool refusesIntoTunnel(const std::optional<std::string>& host, const std::string& address) override;
    bool routeJustMade(const std::string& address) override;
    std::optional<std::string> listedSite(const std::string& address) override;
    void wentShared(const std::optional<std::string>& host, const std::string& address) override;

    // FullControl
    void addStatus(FilterStatus& status) override;
    TrafficReport connections() override;
    void trafficDays(int64_t days, DataReply reply) override;
    void trafficMonths(DataReply reply) override;
    void addresses(const std::string& span, DataReply reply) override;
    void clearTraffic() override;
    void launchedPrograms(const platform::Bytes& query, DataReply reply) override;
    void externalAddress(const std::string& site, const std::string& echo, DataReply reply) override;
    void setSiteWatch(const SiteWatchSettings& settings) override;
    void tamselSettings(DataReply reply) override;
    void takeTamselPrograms() override;

private:
    // The route by the decision alone, for connections that go directly.
    static TrafficReport::Route directRoute(const Policy::Decision& decision);
    std::optional<TrafficReport::Route> routeWithoutPath(const Connection& connection);
    // Runs `document` on the global pool and replies with what it gives.
    static void replyFromPool(std::function<platform::Bytes()> document, DataReply reply);

    Neighbours& neighbours;
};

}  // namespace fenwarden
