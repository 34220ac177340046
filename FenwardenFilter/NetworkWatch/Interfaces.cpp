/*
 * Sorts the machine's links into real networks and others, and collects the NAT64 prefixes learned
 * on them. Questions about a name are answered from the last link reading, which is renewed under
 * the guard when it is stale. The prefixes go another way: each call reads the address list
 * afresh, asks the NAT64 table by name and keeps its log state outside the guard.
 */
#include "FenwardenFilter/NetworkWatch/Interfaces.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/NetworkWatch/NAT64Discovery.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace fenwarden {
namespace {

using platform::netlink::LinkKind;

// Copies one list element into an entry that does not depend on the list. An element without an
// address gives none; a family other than the three handled here gives name, flags and family
// only.
std::optional<Interfaces::Entry> entryOf(const ifaddrs& element) {
    if (!element.ifa_addr) return std::nullopt;
    Interfaces::Entry entry;
    entry.name = element.ifa_name;
    entry.flags = element.ifa_flags;
    entry.family = element.ifa_addr->sa_family;
    if (entry.family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(*element.ifa_addr).sin_addr;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
        // The four bytes are copied as they lie in memory, in network order, so the first byte is
        // the first number of the dotted text.
        entry.bytes = platform::Bytes(bytes, bytes + 4);
    } else if (entry.family == AF_INET6) {
        const auto& address = reinterpret_cast<const sockaddr_in6&>(*element.ifa_addr).sin6_addr;
        entry.bytes = platform::Bytes(address.s6_addr, address.s6_addr + 16);
    } else if (entry.family == AF_PACKET) {
        entry.linkLength = reinterpret_cast<const sockaddr_ll&>(*element.ifa_addr).sll_halen;
    }
    return entry;
}

class SystemKernel final : public Interfaces::Kernel {
public:
    std::optional<std::vector<platform::netlink::LinkRecord>> links() override {
        return platform::netlink::dumpLinks();
    }
    std::vector<Interfaces::Entry> entries() override { return Interfaces::snapshot(); }
};

std::string prefixesText(const std::vector<NAT64::Prefix>& prefixes) {
    if (prefixes.empty()) return "none";
    std::string text;
    for (const auto& prefix : prefixes) {
        if (!text.empty()) text += ", ";
        text += IPv6::string(prefix.bytes) + "/" + std::to_string(prefix.length);
    }
    return text;
}

}  // namespace

Interfaces::Kernel& Interfaces::Kernel::system() {
    static SystemKernel kernel;
    return kernel;
}

Interfaces::Interfaces(Kernel& kernel, const platform::netlink::LinkTypeHints& hints, const NAT64Table& nat64,
                       const platform::Clock& clock, platform::Logger log)
    : kernel(kernel), hints(hints), nat64(nat64), clock(clock), log(std::move(log)) {}

Interfaces& Interfaces::shared() {
    // Never freed: every flow asks it until the process ends.
    static auto* const interfaces = new Interfaces(Kernel::system(), platform::netlink::LinkTypeHints::system(),
                                                   NAT64Discovery::shared(), platform::Clock::current(),
                                                   FilterLog::main());
    return *interfaces;
}

// Each entry owns its name and bytes, which is why the system's list can be freed before the
// entries are returned.
std::vector<Interfaces::Entry> Interfaces::snapshot() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || !list) return {};
    std::vector<Entry> entries;
    for (const ifaddrs* element = list; element; element = element->ifa_next) {
        if (auto entry = entryOf(*element)) entries.push_back(std::move(*entry));
    }
    freeifaddrs(list);
    return entries;
}

// Takes the guard itself. A caller that already holds it through lock() must use
// isRealNetworkLocked, since the mutex cannot be taken twice by one thread.
bool Interfaces::isRealNetwork(const std::string& name) {
    std::lock_guard hold(guard);
    return isRealNetworkLocked(name);
}

bool Interfaces::isRealNetworkLocked(const std::string& name) {
    if (isStaleLocked(name)) refreshLocked();
    // A name still unknown after the refresh is not in the set either, so it counts as no real
    // network.
    return realNames.contains(name);
}

std::optional<LinkKind> Interfaces::kind(const std::string& name) {
    std::lock_guard hold(guard);
    if (isStaleLocked(name)) refreshLocked();
    const auto found = linkKinds.find(name);
    if (found == linkKinds.end()) return std::nullopt;
    return found->second;
}

// With the 5 s interval, a known name is answered from a reading 4 s old and read again at 6 s. A
// name missing from the reading is stale at any age, so each question about it causes a new dump.
bool Interfaces::isStaleLocked(const std::string& name) const {
    return !refreshedAt || clock.uptime() - *refreshedAt > refreshInterval || !linkKinds.contains(name);
}

void Interfaces::refreshLocked() {
    // Both tables are emptied first, so a link that has gone, or changed its kind, leaves nothing
    // behind.
    realNames.clear();
    linkKinds.clear();
    // A failed dump leaves no names, so the next question reads again.
    for (const auto& link : kernel.links().value_or(std::vector<platform::netlink::LinkRecord>{})) {
        const auto linkKind = classifyLink(link, hints);
        linkKinds[link.name] = linkKind;
        if (platform::netlink::isRealNetwork(linkKind)) realNames.insert(link.name);
    }
    refreshedAt = clock.uptime();
}

std::vector<NAT64::Prefix> Interfaces::nat64Prefixes() {
    // The address list repeats a name for each of its addresses; the set merges these and fixes
    // the text order of the result.
    std::set<std::string> names;
    for (const auto& entry : kernel.entries()) {
        if ((entry.flags & IFF_LOOPBACK) == 0) names.insert(entry.name);
    }
    // A failure is logged once in the object's life and does not end the call: the table is still
    // asked for its prefixes.
    if (const auto error = nat64.failure()) {
        if (!prefixErrorLogged) {
            prefixErrorLogged = true;
            log.error("NAT64 prefixes: cannot read, errno %d", *error);
        }
    }
    std::vector<NAT64::Prefix> result;
    for (const auto& name : names) {
        for (const auto& prefix : nat64.prefixes(name)) {
            // A prefix found on two interfaces stays at the place of the first, which keeps the
            // order stable for the comparison below.
            if (std::find(result.begin(), result.end(), prefix) == result.end()) result.push_back(prefix);
        }
    }
    // The order counts as well. The remembered list starts empty, so a first reading without
    // prefixes logs nothing, while losing the last prefix logs "none".
    if (result != loggedPrefixes) {
        loggedPrefixes = result;
        log.info("NAT64 prefixes: %{public}s", prefixesText(result));
    }
    return result;
}

}  // namespace fenwarden
