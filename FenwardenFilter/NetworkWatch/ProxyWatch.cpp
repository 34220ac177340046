/*
 * Keeps tables of the proxy endpoints the settings name and tells for a flow whether it goes to
 * one and who is behind it. `update` leads to `rebuild`, which resolves the hosts, swaps the
 * tables in, starts the search for port owners and calls the change callback. The self-check
 * connects to loopback proxies and expects the filter to report those flows back through
 * `noteSelfCheckFlow`. The lock is held only to read or swap the shared state, while name lookups,
 * process queries and callbacks run without it.
 */
#include "FenwardenFilter/NetworkWatch/ProxyWatch.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FenwardenFilter/FilterBase/FilterLog.h"
#include "FenwardenFilter/NetworkWatch/CanonicalAddress.h"
#include "FenwardenRules/Addresses/IPv4.h"
#include "FenwardenRules/Addresses/IPv6.h"
#include "FenwardenRules/Policy/Policy.h"
#include "FenwardenRules/Wire/WireText.h"
#include "Platform/Processes/ProcessExitSource.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {
namespace {

constexpr size_t mostAddressesPerHost = 4;
// Must stay well above the time a flow needs to reach `noteSelfCheckFlow`, or the self-check
// reports a loss that isn't one.
constexpr double judgeAfter = 2.0;
constexpr double closeAfter = 0.5;
constexpr double clientWindow = 10;
constexpr double elsewhereWindow = 600;

std::string_view beforeZone(std::string_view host) { return host.substr(0, host.find('%')); }

bool isAddressText(std::string_view host) { return IPv4::parse(host) || IPv6::parse(host); }

std::string key(const std::string& address, const std::string& port) { return address + " " + port; }

bool isOnThisMachine(ProxyWatch::Place place) {
    return place == ProxyWatch::Place::loopback || place == ProxyWatch::Place::ownAddress;
}

}  // namespace

ProxyWatch::ProxyWatch(Neighbours neighbours, platform::Logger log)
    : neighbours(std::move(neighbours)), log(std::move(log)) {}

ProxyWatch::ProxyWatch() : ProxyWatch(Neighbours{}, platform::Logger("tech.tavrin.fenwarden", "filter")) {}

ProxyWatch::~ProxyWatch() {
    // Has to come first: queued work that hasn't begun finds the token gone and does nothing,
    // which leaves only the running work to wait for.
    alive.reset();
    // Work that started before stays on the queue; wait for it to end.
    queue.sync([] {});
    // The sources are swapped out so that they are cancelled without the lock, which the exit
    // handlers take too.
    decltype(exits) sources;
    {
        std::lock_guard hold(lock);
        sources.swap(exits);
    }
    for (auto& [pid, source] : sources) source->cancel();
}

ProxyWatch& ProxyWatch::shared() {
    // Never freed: flows ask it until the process ends.
    static ProxyWatch* const watch = new ProxyWatch(Neighbours::standard(), FilterLog::main());
    return *watch;
}

void ProxyWatch::onQueue(std::function<void()> work, double after) {
    // The work holds only a weak token, so a pending block neither keeps the watch alive nor runs
    // once its destruction has begun.
    queue.asyncAfter(after, [weak = std::weak_ptr<bool>(alive), work = std::move(work)] {
        if (weak.lock()) work();
    });
}

// Endpoints -------------------------------------------------------------------------------

void ProxyWatch::update(const ProxySettings& newSettings) {
    // Only real names need a lookup, which can take long; such settings are rebuilt on the queue.
    // Addresses and "localhost" are handled on the calling thread, and the tables are ready when
    // `update` returns.
    const bool needsResolution = std::any_of(newSettings.pairs.begin(), newSettings.pairs.end(), [](const ProxyPair& pair) {
        const auto host = beforeZone(pair.host);
        return host != "localhost" && !isAddressText(host);
    });
    uint64_t noted = 0;
    {
        std::lock_guard hold(lock);
        // Numbers the updates so that the newest wins. If update 7 waits on the queue for a name
        // and update 8 rebuilds at once, 7 later finds the generation at 8 and drops its tables.
        noted = ++generation;
    }
    if (!needsResolution) return rebuild(newSettings, noted);
    onQueue([this, newSettings, noted] { rebuild(newSettings, noted); });
}

ProxyWatch::Tables ProxyWatch::buildTables(const ProxySettings& newSettings) const {
    const auto own = neighbours.ownAddresses();
    Tables built;
    for (const auto& pair : newSettings.pairs) {
        built.ownNames.insert(pair.host);
        const bool named = !isAddressText(pair.host);
        for (const auto& address : resolve(pair.host)) {
            built.ownNames.insert(address);
            const Entry entry{pair, address, place(address, own)};
            // `emplace` keeps the first entry of a key. For two pairs with the same address and
            // port the earlier one stays, and a name stands for its first address: "localhost"
            // leads to the entry of 127.0.0.1.
            built.entries.emplace(key(address, pair.port), entry);
            if (named) built.byName.emplace(key(pair.host, pair.port), entry);
        }
    }
    return built;
}

void ProxyWatch::rebuild(const ProxySettings& newSettings, uint64_t noted) {
    Tables built = buildTables(newSettings);
    bool differs = false;
    size_t count = 0;
    std::function<void()> callback;
    {
        std::lock_guard hold(lock);
        if (generation != noted) return;
        // The settings can be the same while a name now resolves to other addresses, so both are
        // compared.
        differs = built.entries != tables.entries || newSettings != settings;
        settings = newSettings;
        tables = std::move(built);
        count = tables.entries.size();
        if (differs) {
            // The known owners belong to the old endpoints. Without the reset of the gap, new
            // ports could wait up to ten minutes for a search.
            owners.clear();
            lookGap = 10;
            nextLook.reset();
        }
        callback = changed;
    }
    if (!differs) return;
    log.log("proxies: %{public}ld address%{public}s%{public}s", int64_t(count), count == 1 ? "" : "es",
            newSettings.autoConfig ? ", automatic setup" : "");
    // Takes the lock itself, so it has to run after the block above.
    lookOwners();
    if (callback) callback();
}

std::vector<std::string> ProxyWatch::resolve(const std::string& host) const {
    const std::string text(beforeZone(host));
    // An IPv4-mapped address is reduced to its IPv4 form first, so that one endpoint doesn't get
    // two keys. The lookup comes last, for texts that are neither an address nor "localhost".
    if (auto dotted = IPv6::mapped(text)) return {*dotted};
    if (auto canonical = canonicalAddress(text)) return {*canonical};
    if (text == "localhost") return {"127.0.0.1", "::1"};
    std::vector<std::string> addresses;
    for (const auto& found : neighbours.resolveName(text)) {
        auto address = IPv6::mapped(found);
        if (!address) address = canonicalAddress(found);
        // Duplicates are skipped before the count, so the limit of four applies to different
        // addresses.
        if (!address || std::find(addresses.begin(), addresses.end(), *address) != addresses.end()) continue;
        addresses.push_back(*address);
        if (addresses.size() == mostAddressesPerHost) break;
    }
    return addresses;
}

ProxyWatch::Place ProxyWatch::place(const std::string& address, const std::set<std::string>& own) {
    const auto ipv4 = IPv4::parse(address);
    if ((ipv4 && (*ipv4 >> 24) == 127) || address == "::1") return Place::loopback;
    // Asked before `isLocal`, which may accept this machine's own address too and would make it
    // another device.
    if (own.contains(address)) return Place::ownAddress;
    return Policy::isLocal(address) ? Place::lan : Place::internet;
}

std::optional<ProxyWatch::Found> ProxyWatch::found(const std::optional<std::string>& ip,
                                                   const std::optional<std::string>& host,
                                                   const std::optional<std::string>& port) {
    if (!port) return std::nullopt;
    std::optional<Entry> entry;
    {
        std::lock_guard hold(lock);
        if (tables.entries.empty()) return std::nullopt;
        // The address is tried first and the name only when it misses, so a flow known only by
        // host name is still recognised.
        if (ip) {
            const auto hit = tables.entries.find(key(*ip, *port));
            if (hit != tables.entries.end()) entry = hit->second;
        }
        if (!entry && host) {
            const auto hit = tables.byName.find(key(platform::text::lowercased(*host), *port));
            if (hit != tables.byName.end()) entry = hit->second;
        }
    }
    if (!entry) return std::nullopt;
    switch (entry->place) {
        case Place::lan: return Found{entry->pair, {Holder::Kind::device, std::nullopt}};
        case Place::internet: return Found{entry->pair, {Holder::Kind::internet, std::nullopt}};
        case Place::loopback:
        case Place::ownAddress: break;
    }
    // Only endpoints on this machine have a process to look for. The call takes the lock itself,
    // hence the copied entry.
    return Found{entry->pair, holder(entry->pair.port, platform::Clock::current().now())};
}

std::vector<std::pair<std::string, std::string>> ProxyWatch::endpoints(bool includingOwn) const {
    std::vector<std::pair<std::string, std::string>> result;
    {
        std::lock_guard hold(lock);
        for (const auto& [entryKey, entry] : tables.entries) {
            // Devices on the local network are always listed, this machine's endpoints only on
            // request and those on the internet never.
            if (entry.place == Place::lan || (includingOwn && isOnThisMachine(entry.place)))
                result.emplace_back(entry.address, entry.pair.port);
        }
    }
    std::sort(result.begin(), result.end());
    return result;
}

std::set<std::string> ProxyWatch::names() const {
    std::lock_guard hold(lock);
    return tables.ownNames;
}

void ProxyWatch::onChange(std::function<void()> callback) {
    std::lock_guard hold(lock);
    changed = std::move(callback);
}

std::optional<uint16_t> ProxyWatch::portNumber(const std::string& text) {
    const auto number = wire::decimalInteger(text);
    // The range is checked before the narrowing: "65535" passes, while "65536" would wrap to 0.
    if (!number || *number < 0 || *number > 65535) return std::nullopt;
    return uint16_t(*number);
}

// Self-check ------------------------------------------------------------------------------

void ProxyWatch::startSelfCheck() {
    std::vector<Entry> targets;
    {
        std::lock_guard hold(lock);
        // Also marks the targets as checked, so a second call with unchanged tables finds none and
        // connects nowhere.
        targets = selfCheckTargetsLocked();
    }
    if (targets.empty() || neighbours.sandboxed()) return;
    onQueue([this, targets] { runSelfCheck(targets); });
}

std::vector<ProxyWatch::Entry> ProxyWatch::selfCheckTargetsLocked() {
    std::set<std::string> keys;
    std::vector<Entry> targets;
    for (const auto& [entryKey, entry] : tables.entries) {
        if (entry.place != Place::loopback) continue;
        keys.insert(entryKey);
        // Only endpoints that weren't there at the last check become targets, while `checked`
        // takes over the whole present set.
        if (!checked.contains(entryKey)) targets.push_back(entry);
    }
    // Forgets flows to endpoints that are gone; if one returns later, its old flow doesn't count
    // as proof.
    std::erase_if(seen, [&](const std::string& seenKey) { return !keys.contains(seenKey); });
    if (keys.empty()) unseen = false;
    checked = std::move(keys);
    return targets;
}

void ProxyWatch::runSelfCheck(const std::vector<Entry>& targets) {
    for (const auto& target : targets) connectOnce(target.address, target.pair.port);
    onQueue([this, targets] { judgeSelfCheck(targets); }, judgeAfter);
}

void ProxyWatch::judgeSelfCheck(const std::vector<Entry>& targets) {
    bool missing = false;
    {
        std::lock_guard hold(lock);
        // One target without a flow is enough to fail the check; a pass clears an earlier failure.
        missing = std::any_of(targets.begin(), targets.end(), [&](const Entry& target) {
            return !seen.contains(key(target.address, target.pair.port));
        });
        unseen = missing;
    }
    if (missing) log.error("proxy self-check: the loopback's connections don't reach the filter");
}

void ProxyWatch::connectOnce(const std::string& address, const std::string& port) {
    const auto number = portNumber(port);
    if (!number) return;
    const auto ipv6 = IPv6::parse(address);
    // Non-blocking, so that a silent proxy can't hold up the queue. The attempt itself is what the
    // filter should see, so the result of `connect` doesn't matter and no data is sent.
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (ipv6) {
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        target.sin6_port = htons(*number);
        std::copy(ipv6->begin(), ipv6->end(), target.sin6_addr.s6_addr);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } else if (const auto ipv4 = IPv4::parse(address)) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(*number);
        // `IPv4::parse` gives the number in host order, with the first octet on top, as `place`
        // also relies on.
        target.sin_addr.s_addr = htonl(*ipv4);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    }
    // The delayed block owns the descriptor from here on and closes it; the attempt gets half a
    // second to show up.
    platform::DispatchQueue::global().asyncAfter(closeAfter, [fd] { ::close(fd); });
}

void ProxyWatch::noteSelfCheckFlow(const std::optional<std::string>& host, const std::optional<std::string>& port) {
    if (!host || !port) return;
    std::lock_guard hold(lock);
    seen.insert(key(*host, *port));
    // `includes` needs both ranges sorted. Once every checked endpoint has been seen, a failure
    // already judged is taken back, so a flow that arrives late still counts.
    if (std::includes(seen.begin(), seen.end(), checked.begin(), checked.end())) unseen = false;
}

// Flows and the report --------------------------------------------------------------------

void ProxyWatch::noteHolder(const Holder& noted, platform::Date at) {
    // Devices and internet proxies share one time, since both mean that the traffic leaves this
    // machine; a program or an unknown holder changes nothing.
    switch (noted.kind) {
        case Holder::Kind::client: clientAt = at; break;
        case Holder::Kind::device:
        case Holder::Kind::internet: elsewhereAt = at; break;
        case Holder::Kind::program:
        case Holder::Kind::unknown: break;
    }
}

bool ProxyWatch::isFresh(const std::optional<platform::Date>& date, double seconds) {
    return date && platform::Clock::current().now().secondsSince(*date) < seconds;
}

bool ProxyWatch::udpRelayActive(bool tunnelDefault, platform::Date now) {
    {
        std::lock_guard hold(lock);
        if (udpRelayAt && now.secondsSince(*udpRelayAt) < clientWindow) return true;
    }
    // Without a relay in the last 10 seconds, an allowed client on a proxy port counts as one, but
    // not while the tunnel is the default.
    return !tunnelDefault && clientName().has_value();
}

std::set<std::string> ProxyWatch::ownPortsLocked() const {
    std::set<std::string> ports;
    for (const auto& [entryKey, entry] : tables.entries) {
        if (isOnThisMachine(entry.place)) ports.insert(entry.pair.port);
    }
    return ports;
}

std::optional<std::string> ProxyWatch::clientName() {
    std::set<std::string> ports;
    {
        std::lock_guard hold(lock);
        ports = ownPortsLocked();
    }
    // Ports are walked in the order of their text, so "10080" comes before "8080", and the first
    // one held by a client gives the name.
    for (const auto& port : ports) {
        const Holder found = holder(port, platform::Clock::current().now());
        if (found.kind == Holder::Kind::client) return found.name;
    }
    return std::nullopt;
}

ProxyWatch::State ProxyWatch::state(platform::Date now, bool sandboxed) {
    bool autoConfig = false;
    bool wasUnseen = false;
    std::optional<platform::Date> elsewhere;
    std::set<std::string> ports;
    {
        // Copies what it needs in one go, because `clientName` and `holder` take the lock
        // themselves.
        std::lock_guard hold(lock);
        autoConfig = settings.autoConfig;
        wasUnseen = unseen;
        elsewhere = elsewhereAt;
        ports = ownPortsLocked();
    }
    State result;
    result.client = clientName();
    // Automatic setup outranks a failed self-check. The latter is told only outside the sandbox
    // and while a proxy port on this machine remains.
    if (autoConfig) {
        result.unchecked = std::string(proxyUncheckedAutoConfig);
    } else if (wasUnseen && !sandboxed && !ports.empty()) {
        result.unchecked = "unseen";
    }
    for (const auto& port : ports) {
        const Holder found = holder(port, now);
        // With several named programs the last port in text order wins.
        if (found.kind == Holder::Kind::program && found.name) result.owner = found.name;
    }
    result.elsewhere = elsewhere && now.secondsSince(*elsewhere) < elsewhereWindow;
    return result;
}

std::string_view toString(ProxyWatch::Holder::Kind kind) {
    switch (kind) {
        case ProxyWatch::Holder::Kind::client: return "client";
        case ProxyWatch::Holder::Kind::program: return "program";
        case ProxyWatch::Holder::Kind::unknown: return "unknown";
        case ProxyWatch::Holder::Kind::device: return "device";
        case ProxyWatch::Holder::Kind::internet: return "internet";
    }
    return "unknown";
}

}  // namespace fenwarden
