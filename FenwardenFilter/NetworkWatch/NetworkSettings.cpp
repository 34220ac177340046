/*
 * Turns network keys of the dynamic store into the set of DNS server addresses, the flag for the
 * system's own VPN and the settings of the proxy watch. A refresh reads the watched keys in one
 * call, builds new sets without the lock and swaps them in together under it, so a query never
 * meets a half-built set. The lookups of the primary VPN keep no state: they follow the store from
 * key to key on each call.
 */
#include "FenwardenFilter/NetworkWatch/NetworkSettings.h"

#include <net/if.h>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenFilter/NetworkWatch/Interfaces.h"
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"
#include "FenwardenFilter/ProgramIdentity/SystemPrograms.h"
#include "FenwardenRules/Configuration/SecureConnectionApp.h"
#include "FenwardenRules/Proxy/ProxySettings.h"
#include "Platform/DynamicStore/NetworkSources.h"

namespace fenwarden {
namespace {

constexpr const char* globalDNSKey = "State:/Network/Global/DNS";
constexpr const char* proxiesKey = "State:/Network/Global/Proxies";
const platform::DynamicStore::Keys watchedKeys{globalDNSKey, proxiesKey};
// `[^/]+` stands for exactly one path component, the service's identifier. The refresh tells the
// matches apart by the "/DNS" ending alone, so a new pattern needs a branch there, or its entries
// are read as interfaces.
const platform::DynamicStore::Keys watchedPatterns{"State:/Network/Service/[^/]+/DNS",
                                                   "Setup:/Network/Service/[^/]+/DNS",
                                                   "Setup:/Network/Service/[^/]+/Interface"};

// A field that is missing and one that isn't a string look alike to the callers: both give none.
std::optional<std::string> textField(const nlohmann::json& dictionary, const char* field) {
    const auto found = dictionary.find(field);
    if (found == dictionary.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool startsWithNativeVPNPrefix(const std::optional<std::string>& subType) {
    return subType && subType->starts_with(SystemPrograms::nativeVPNSubTypePrefix);
}

// The configured services count only L2TP among their "PPP" ones.
bool isConfiguredNativeVPN(const std::string& type, const std::optional<std::string>& subType) {
    if (type == "IPSec" || type == "IKEv2") return true;
    if (type == "VPN") return startsWithNativeVPNPrefix(subType);
    // An absent subtype equals no text, so a "PPP" service without one doesn't count.
    return type == "PPP" && subType == "L2TP";
}

// The canonical text of a server address as the store lists it: its first
// non-empty piece between zone signs.
std::optional<std::string> serverAddress(std::string_view text) {
    const auto start = text.find_first_not_of('%');
    if (start == std::string_view::npos) return std::nullopt;
    text.remove_prefix(start);
    return canonicalAddress(text.substr(0, text.find('%')));
}

// `global` is null for the dictionary of a single service. An accepted address goes into `servers`
// in either case, so the global set stays a subset of it. An unusable element is skipped without
// giving up the rest of the list.
void addServers(const nlohmann::json& dictionary, std::set<std::string>& servers, std::set<std::string>* global) {
    const auto addresses = dictionary.find("ServerAddresses");
    if (addresses == dictionary.end() || !addresses->is_array()) return;
    for (const auto& text : *addresses) {
        if (!text.is_string()) continue;
        const auto address = serverAddress(text.get<std::string>());
        if (!address) continue;
        servers.insert(*address);
        if (global) global->insert(*address);
    }
}

// The last non-empty piece of a reverse-domain name, else the whole text.
std::string lastPiece(const std::string& subType) {
    // For "com.example.vpn." `end` is at the "n", `dot` is the one before "vpn", and the result is
    // "vpn". A text of dots alone has no `end` and comes back whole.
    const auto end = subType.find_last_not_of('.');
    if (end == std::string::npos) return subType;
    const auto dot = subType.rfind('.', end);
    const size_t start = dot == std::string::npos ? 0 : dot + 1;
    return subType.substr(start, end + 1 - start);
}

}  // namespace

NetworkSettings::NetworkSettings(platform::DynamicStore* store, ProxyWatch& proxies, LiveInterfaces liveInterfaces,
                                 platform::Logger log)
    : session(store ? store->session("Fenwarden network settings") : nullptr),
      proxies(proxies),
      liveInterfaces(std::move(liveInterfaces)),
      log(std::move(log)) {
    if (!session) return;
    // The watch starts before the first read, so a change between the two still brings another
    // refresh.
    session->watch(watchedKeys, watchedPatterns, queue, [this](const platform::DynamicStore::Keys&) { refresh(); });
    refresh();
}

NetworkSettings& NetworkSettings::shared() {
    static NetworkSettings* const settings = [] {
        auto& store = platform::DynamicStore::shared();
        platform::NetworkSources::start(store);
        // Never freed: the store notifies it until the process ends.
        return new NetworkSettings(&store, ProxyWatch::shared(), fenwarden::liveInterfaces, FilterLog::main());
    }();
    return *settings;
}

void NetworkSettings::refresh() {
    if (!session) return;
    auto entries = session->store().values(watchedKeys, watchedPatterns);

    const auto proxyEntry = entries.find(proxiesKey);
    // A missing key becomes an empty dictionary, so that the proxy watch is updated when the
    // settings are removed too.
    const nlohmann::json proxyDictionary = proxyEntry == entries.end() ? nlohmann::json::object() : proxyEntry->second;
    proxies.update(ProxySettings::parse(proxyDictionary, liveInterfaces()));

    std::set<std::string> servers;
    std::set<std::string> global;
    bool native = false;
    for (const auto& [key, dictionary] : entries) {
        if (key == proxiesKey || !dictionary.is_object()) continue;
        if (key.ends_with("/DNS")) {
            // The global key ends in "/DNS" as well and takes this branch; it is the only one that
            // also fills the global set.
            addServers(dictionary, servers, key == globalDNSKey ? &global : nullptr);
            continue;
        }
        const auto type = textField(dictionary, "Type");
        if (type && isConfiguredNativeVPN(*type, textField(dictionary, "SubType"))) native = true;
    }

    bool was = false;
    std::function<void()> callback;
    {
        // The callback is copied out with the old flag, so that it can run after unlocking and
        // call `native()` without a deadlock.
        std::lock_guard hold(lock);
        serverSet = std::move(servers);
        globalServerSet = std::move(global);
        was = nativeFlag;
        nativeFlag = native;
        callback = nativeChanged;
    }
    // Only a flip of the flag is reported; changed servers alone are not. The flag starts false
    // and the constructor refreshes while the callback is still the empty default, so whoever sets
    // a callback has to read `native()` for the present state.
    if (was == native) return;
    log.log("the system's own VPN %{public}s", native ? "set up" : "removed");
    callback();
}

bool NetworkSettings::isServer(const std::string& address) const {
    std::lock_guard hold(lock);
    return serverSet.contains(address);
}

bool NetworkSettings::isGlobalServer(const std::string& address) const {
    std::lock_guard hold(lock);
    return globalServerSet.contains(address);
}

std::set<std::string> NetworkSettings::servers() const {
    std::lock_guard hold(lock);
    return serverSet;
}

std::set<std::string> NetworkSettings::globalServers() const {
    std::lock_guard hold(lock);
    return globalServerSet;
}

bool NetworkSettings::native() const {
    std::lock_guard hold(lock);
    return nativeFlag;
}

void NetworkSettings::setNativeChanged(std::function<void()> callback) {
    std::lock_guard hold(lock);
    // An empty function becomes one that does nothing, because the refresh calls it untested and
    // an empty `std::function` would throw.
    nativeChanged = callback ? std::move(callback) : [] {};
}

std::optional<std::pair<std::string, std::string>> NetworkSettings::primaryNativeVPN() {
    return primaryNativeVPN(platform::DynamicStore::shared());
}

// Goes from the global IPv4 entry to the primary service, and from there to the interface set up
// for it. A missing link on the way gives none.
std::optional<std::pair<std::string, std::string>> NetworkSettings::primaryNativeVPN(
    const platform::DynamicStore& store) {
    const auto ipv4 = store.value("State:/Network/Global/IPv4");
    if (!ipv4) return std::nullopt;
    const auto service = textField(*ipv4, "PrimaryService");
    if (!service) return std::nullopt;
    const std::string serviceKey = "Setup:/Network/Service/" + *service;
    const auto interface = store.value(serviceKey + "/Interface");
    if (!interface || interface->empty()) return std::nullopt;
    const auto type = textField(*interface, "Type");
    if (!type) return std::nullopt;
    const auto subType = textField(*interface, "SubType");
    if (!isNativeVPN(*type, subType)) return std::nullopt;

    // The name the user gave wins; then comes the last piece of the subtype, then the type itself.
    std::string name = subType ? lastPiece(*subType) : *type;
    if (const auto setup = store.value(serviceKey)) {
        const auto userName = textField(*setup, "UserDefinedName");
        if (userName && !userName->empty()) name = *userName;
    }
    return std::make_pair(std::string(SecureConnectionApp::nativePrefix) + *service, name);
}

bool NetworkSettings::isNativeVPN(std::string_view type, const std::optional<std::string>& subType) {
    // Wider than `isConfiguredNativeVPN`: "PPP" with the subtype "PPPoE" counts here but doesn't
    // set the flag of the refresh.
    if (type == "IPSec" || type == "PPP" || type == "IKEv2") return true;
    return type == "VPN" && startsWithNativeVPNPrefix(subType);
}

std::set<std::string> liveInterfaces() {
    std::set<std::string> names;
    for (const auto& entry : Interfaces::snapshot()) {
        // An entry without address bytes doesn't count, and the set folds several entries of one
        // interface into one name.
        if ((entry.flags & IFF_UP) && entry.bytes) names.insert(entry.name);
    }
    return names;
}

}  // namespace fenwarden
