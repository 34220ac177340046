/*
 * Keeps three tables in the filter's memory that map a program, address and port to the time they
 * were last noted. The learn functions add to them, the lookups and endpoint lists read them, and
 * forgetOldEndpoints renews or removes entries. All of this happens under the state's lock, while
 * saving and logging follow after it is released. A save is asked for when an entry is added,
 * renewed by forgetOldEndpoints or removed there. Recent carriers live in a separate map with its
 * own lock and can keep an endpoint from being learned.
 */
#include <algorithm>

#include "FenwardenFilter/FilterState/FilterState.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "Platform/Time/Clock.h"

// The server endpoints of VPN clients: learned from their flows, handed to
// the system rules at filter start, confirmed while in use and forgotten
// after 30 days unused.

namespace fenwarden {

namespace {

// Ports are compared as text, so they must come as plain decimal without leading zeros.
bool neverLearnedOverUDP(const std::string& port) {
    // Never freed: a worker may still learn endpoints while the process exits.
    static const auto* const ports = [] {
        auto* set = new std::set<std::string>{"53", "853", "443", "80", "0"};
        // Both ends of a range belong to it: {3478, 3481} adds 3478, 3479, 3480 and 3481, while
        // 3482 can be learned.
        for (const auto& [first, last] : {std::pair{123, 123}, {3478, 3481}, {5349, 5350}, {19302, 19309}}) {
            for (int number = first; number <= last; ++number) set->insert(std::to_string(number));
        }
        return set;
    }();
    return ports->contains(port);
}

// Ports 80 and 443 can be learned here, unlike over UDP; clientTransports holds them back from the
// system rules instead.
bool neverLearnedOverTCP(const std::string& port) { return port == "53" || port == "853" || port == "0"; }

// Web ports would let every program's web traffic past the filter.
bool leftOutOfSystemRules(const std::string& port) {
    return port == "80" || port == "443" || port == "8080" || port == "8443";
}

// The order of the parts matters: hasClientEndpoint searches by the leading "program address "
// alone. Changing the form would also orphan the keys already saved in the memory file.
std::string transportKey(const std::string& program, const std::string& address, const std::string& port) {
    return program + " " + address + " " + port;
}

// Two spellings of one address must give the same text, since forgetOldEndpoints looks these up in
// a set. An address with no canonical form is used as it stands.
std::string endpointText(const std::string& address, const std::string& port) {
    return canonicalAddress(address).value_or(address) + " " + port;
}

// The last path component of a program key, for log lines.
std::string shortName(const std::string& key) {
    const auto slash = key.rfind('/');
    return slash == std::string::npos ? key : key.substr(slash + 1);
}

}  // namespace

// Returns whether the transport is new; a known one just gets a fresh time. The caller holds the
// lock.
bool FilterState::insertTransportLocked(std::optional<Transports>& table, const std::string& transport) {
    if (!table) table.emplace();
    // Asked before the assignment below, which creates the entry.
    const bool added = !table->contains(transport);
    (*table)[transport] = clock.now();
    // Past the limit the entries with the oldest times go. Among equal times the sort puts the
    // greater key first, so the smaller key goes.
    if (table->size() > transportsKept) {
        std::vector<std::pair<platform::Date, std::string>> newestFirst;
        for (const auto& [key, at] : *table) newestFirst.emplace_back(at, key);
        std::sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
        for (size_t index = transportsKept; index < newestFirst.size(); ++index) table->erase(newestFirst[index].second);
    }
    return added;
}

void FilterState::learnServerRoute(const std::string& key, const std::string& address, const std::string& port,
                                   bool udp) {
    bool added = false;
    {
        std::lock_guard guard(lock);
        added = insertTransportLocked(memory.vpnTransports, transportKey(key, address, port));
    }
    // Runs even for a known route and applies its own port and address checks, which the table
    // above does not. It takes the lock itself, so it is called after the block.
    if (udp) learnUDPEndpoint(key, address, port);
    // A renewed time alone asks for no save; it reaches the file with the next one.
    if (!added) return;
    saveMemory();
    clearRouteMarks();
    log.log("VPN client by its server's route: %{public}s, port %{public}s", shortName(key), port);
}

// A flow without a program is stored under an empty name, so its key begins with a space;
// hasClientEndpoint builds its prefix the same way.
void FilterState::learnUDPEndpoint(const std::optional<std::string>& key, const std::string& address,
                                   const std::string& port) {
    if (neverLearnedOverUDP(port) || Policy::isLocal(address) || hasRecentCarrier(address, port, true)) return;
    bool added = false;
    {
        std::lock_guard guard(lock);
        added = insertTransportLocked(memory.udpTransports, transportKey(key.value_or(""), address, port));
    }
    if (!added) return;
    saveMemory();
    log.log("VPN client UDP endpoint, port %{public}s", port);
}

void FilterState::learnTCPEndpoint(const std::string& key, const std::string& address, const std::string& port) {
    if (neverLearnedOverTCP(port) || Policy::isLocal(address) || hasRecentCarrier(address, port, false)) return;
    bool added = false;
    {
        std::lock_guard guard(lock);
        added = insertTransportLocked(memory.tcpTransports, transportKey(key, address, port));
    }
    if (!added) return;
    saveMemory();
    clearRouteMarks();
    log.log("VPN client TCP endpoint, port %{public}s", port);
}

// An entry learned from a server's route counts for either protocol; the other two tables count
// for their own. The caller holds the lock.
bool FilterState::isVPNTransportLocked(const std::string& transport, bool udp) const {
    if (memory.vpnTransports && memory.vpnTransports->contains(transport)) return true;
    const auto& table = udp ? memory.udpTransports : memory.tcpTransports;
    return table && table->contains(transport);
}

bool FilterState::hasVPNTransport(const std::string& transport) {
    std::lock_guard guard(lock);
    return memory.vpnTransports && memory.vpnTransports->contains(transport);
}

bool FilterState::hasClientEndpoint(const std::optional<std::string>& key, const std::string& address) {
    // The trailing space ends the address: without it, a search for an address would also match a
    // longer one that begins with the same characters.
    const std::string prefix = key.value_or("") + " " + address + " ";
    std::lock_guard guard(lock);
    for (const auto* table : {&memory.tcpTransports, &memory.udpTransports, &memory.vpnTransports}) {
        if (!*table) continue;
        // Keys are sorted, so if any key has the prefix, the first one not below it does; one look
        // per table is enough.
        const auto from = (*table)->lower_bound(prefix);
        if (from != (*table)->end() && from->first.starts_with(prefix)) return true;
    }
    return false;
}

// The first call fixes which endpoints are handed out. Later calls return those of them still in
// the tables, so one learned since then is held back, and one forgotten drops out.
std::vector<FilterState::Endpoint> FilterState::clientTransports() {
    std::lock_guard guard(lock);
    if (!endpointsAtStart) {
        endpointsAtStart.emplace();
        // The protocol in front keeps the same program, address and port apart when both tables
        // hold them.
        for (const auto& [protocol, table] : {std::pair{"udp ", &memory.udpTransports}, {"tcp ", &memory.tcpTransports}}) {
            if (!*table) continue;
            for (const auto& entry : **table) endpointsAtStart->insert(protocol + entry.first);
        }
    }
    std::vector<Endpoint> endpoints;
    for (const auto& [protocol, table] : {std::pair{"udp ", &memory.udpTransports}, {"tcp ", &memory.tcpTransports}}) {
        if (!*table) continue;
        // Compared as text; comparing the bare pointers would not be reliable.
        const bool udp = protocol == std::string_view("udp ");
        for (const auto& entry : **table) {
            if (!endpointsAtStart->contains(protocol + entry.first)) continue;
            const auto parts = splitTransportKey(entry.first);
            if (!parts) continue;
            const auto& [program, address, port] = *parts;
            // Over TCP port 8443 is skipped, over UDP it is handed out. The entry itself stays in
            // memory.
            if (!udp && leftOutOfSystemRules(port)) continue;
            endpoints.push_back({address, port, udp});
        }
    }
    return endpoints;
}

// Program and protocol are dropped, so an endpoint shared by several programs or tables appears
// once.
std::set<std::string> FilterState::clientEndpoints() {
    std::lock_guard guard(lock);
    std::set<std::string> endpoints;
    for (const auto* table : {&memory.udpTransports, &memory.tcpTransports, &memory.vpnTransports}) {
        if (!*table) continue;
        for (const auto& entry : **table) {
            if (const auto parts = splitTransportKey(entry.first)) {
                endpoints.insert(endpointText(std::get<1>(*parts), std::get<2>(*parts)));
            }
        }
    }
    return endpoints;
}

void FilterState::forgetOldEndpoints(const std::set<std::string>& endpointsInUse,
                                     const std::set<std::string>& programsInUse, platform::Date now,
                                     std::optional<bool> mayForget) {
    // Unless the caller decides, nothing is forgotten during the quiet start; entries in use are
    // still renewed then.
    const bool forgets = mayForget.value_or(clock.uptime() - startedUptime > quietStart);
    bool changed = false;
    int64_t forgotten = 0;
    {
        std::lock_guard guard(lock);
        for (auto* table : {&memory.udpTransports, &memory.tcpTransports, &memory.vpnTransports}) {
            if (!*table) continue;
            // No step in the loop header: erase already returns the next entry, and stepping again
            // would skip one.
            for (auto entry = (*table)->begin(); entry != (*table)->end();) {
                const auto parts = splitTransportKey(entry->first);
                // A key that does not split is left alone, neither renewed nor forgotten.
                if (!parts) {
                    ++entry;
                    continue;
                }
                const auto& [program, address, port] = *parts;
                // A program in use keeps all its endpoints, even those without a current flow; an
                // endpoint in use is kept for every program that has it.
                const bool inUse = endpointsInUse.contains(endpointText(address, port)) || programsInUse.contains(program);
                if (inUse) {
                    // Renewing only after confirmInterval spares a save on each call while a
                    // client stays connected.
                    if (now.secondsSince(entry->second) > confirmInterval) {
                        entry->second = now;
                        changed = true;
                    }
                } else if (forgets && now.secondsSince(entry->second) > unusedEndpointLimit) {
                    entry = (*table)->erase(entry);
                    changed = true;
                    ++forgotten;
                    continue;
                }
                ++entry;
            }
        }
    }
    if (!changed) return;
    saveMemory();
    if (forgotten > 0) log.log("VPN client endpoints unused for 30 days forgotten: %ld", forgotten);
}

// Carriers ------------------------------------------------------------------------------

bool FilterState::hasRecentCarrier(const std::string& address, const std::string& port, bool udp) {
    const platform::Date now = clock.now();
    const std::string key = std::string(udp ? "udp" : "tcp") + " " + address + " " + port;
    std::lock_guard guard(intoTunnelLock);
    // The last carrier in the list stands for the newest. An age of exactly carrierWindow no
    // longer counts as recent.
    const auto found = intoTunnel.find(key);
    return found != intoTunnel.end() && !found->second.empty() &&
           now.secondsSince(found->second.back().at) < carrierWindow;
}

}  // namespace fenwarden
