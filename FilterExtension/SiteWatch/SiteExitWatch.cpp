/*
 * Connects the measuring site watch to the running process. Nearly every call is passed straight
 * on to a process-wide object or a static probe function, so the adapter's own state is just a
 * random generator and its lock. Name look-ups are done here in full, with a blocking system call.
 * The shared watch is built over this adapter on first use and handed out through its base
 * interface.
 */
#include "FilterExtension/SiteWatch/SiteExitWatch.h"

#include <mutex>
#include <random>
#include <set>

#include <netdb.h>
#include <sys/socket.h>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/NetworkWatch/LookedUpNames.h"
#include "FenwardenFilter/NetworkWatch/RouteProbe.h"
#include "FilterExtension/Records/SiteProbe/GeoDB.h"
#include "FilterExtension/SiteWatch/MeasuringSiteWatch.h"
#include "FilterExtension/SiteWatch/RealNetworks.h"
#include "Platform/Data/UUID.h"

namespace fenwarden {
namespace {

// Returns IPv4 and IPv6 addresses as text. The set drops duplicates and sorts the rest as strings,
// so the resolver's order of preference is lost. A failed look-up gives an empty list, just as a
// name without usable addresses does.
std::vector<std::string> resolvedAddresses(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), "443", &hints, &found) != 0) return {};
    std::set<std::string> addresses;
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        // NI_NUMERICHOST formats the address without a reverse look-up; an entry that can't be
        // formatted is left out and the others still count.
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
            addresses.insert(text);
    }
    freeaddrinfo(found);
    return {addresses.begin(), addresses.end()};
}

// The daemon's neighbours: the filter state, the route probe, the country
// database, real networks and the site probe.
class DaemonNeighbours final : public MeasuringSiteWatch::Neighbours {
public:
    std::optional<std::filesystem::path> settingsFile() override {
        const auto& folder = FilterState::folderURL();
        if (!folder) return std::nullopt;
        return *folder / "site-watch.json";
    }
    void writeFile(const std::string& bytes, const std::filesystem::path& url) override {
        FilterState::writeFile(platform::ByteSpan(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), url);
    }
    // With no database loaded the country is none. The measurement then still stores the address,
    // but adds nothing to the site's country trail.
    std::optional<std::string> country(const std::string& address) override {
        const GeoDB* database = GeoDB::shared();
        return database ? database->country(address) : std::nullopt;
    }
    std::optional<std::string> defaultRoute(bool fresh) override { return RouteProbe::shared().defaultRoute(fresh); }
    bool isTunnel(const std::string& interface) override { return RouteProbe::shared().isTunnel(interface); }
    bool ownProbeCarried(platform::Date since) override { return FilterState::shared().ownProbeCarried(since); }
    void remember(const std::vector<std::string>& addresses, const std::string& name) override {
        LookedUpNames::shared().remember(addresses, name);
    }
    std::vector<std::string> resolve(const std::string& name) override { return resolvedAddresses(name); }
    double uniform(double low, double high) override {
        // The generator changes its state with each draw and isn't made for concurrent use, so
        // draws take turns.
        std::lock_guard guard(randomLock);
        return std::uniform_real_distribution<double>(low, high)(random);
    }
    std::string waiterID() override { return platform::UUID::random().uuidString(); }
    const platform::Logger& log() override { return FilterLog::main(); }
    platform::PathSource& paths() override { return platform::PathSource::system(); }
    void firstRealNetwork(double wait, MeasuringSiteWatch::AddressCompletion completion) override {
        // Asks the same shared object as the probe's own routes, so both go by one path monitor
        // and one list.
        RealNetworks::shared().first(wait, std::move(completion));
    }
    void firstAnswer(std::vector<std::vector<Echo>> among, double stagger, SiteProbe::CandidateBody body,
                     MeasuringSiteWatch::OutcomeCompletion completion) override {
        SiteProbe::firstAnswer(std::move(among), stagger, std::move(body), std::move(completion));
    }
    void measure(const std::string& site, std::vector<Echo> echoes, std::optional<std::string> interface,
                 bool throughTunnel, MeasuringSiteWatch::OutcomeCompletion completion) override {
        // The probe takes one flag more than the neighbour interface offers; it is fixed to false
        // for the watch's measurements.
        SiteProbe::measure(site, std::move(echoes), std::move(interface), false, throughTunnel, std::move(completion));
    }
    void secureEcho(const Echo& echo, std::optional<std::string> interface,
                    MeasuringSiteWatch::OutcomeCompletion completion) override {
        SiteProbe::secureEcho(echo.host, echo.path, std::move(interface), std::move(completion));
    }
    void siteTrace(const std::string& host, std::optional<std::string> interface, bool throughTunnel,
                   MeasuringSiteWatch::AddressCompletion completion) override {
        SiteProbe::siteTrace(host, std::move(interface), throughTunnel, std::move(completion));
    }
    void traceHostExit(std::optional<std::string> interface, bool throughTunnel,
                       MeasuringSiteWatch::AddressCompletion completion) override {
        SiteProbe::traceHostExit(std::move(interface), throughTunnel, std::move(completion));
    }

private:
    std::mutex randomLock;
    std::mt19937_64 random{std::random_device{}()};
};

}  // namespace

std::shared_ptr<MeasuringSiteWatch::Neighbours> MeasuringSiteWatch::Neighbours::standard() {
    return std::make_shared<DaemonNeighbours>();
}

// The first caller builds the watch inside the static's initialisation, and callers on other
// threads wait until that is done. Nothing that `make` runs may therefore call this function again
// on the same thread. Ownership by a shared pointer is required, because the watch's callbacks get
// their weak pointers from it.
SiteExitWatch& SiteExitWatch::shared() {
    // Lives as long as the process; its work items hold it weakly.
    static const std::shared_ptr<MeasuringSiteWatch> instance =
        MeasuringSiteWatch::make(MeasuringSiteWatch::Neighbours::standard());
    return *instance;
}

}  // namespace fenwarden
