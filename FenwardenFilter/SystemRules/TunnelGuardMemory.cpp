// The guard's memory across restarts: "guarded.json", the targets taken over
// from it while their processes still hold them, and the checks that let
// them go.

#include <algorithm>

#include "FenwardenFilter/SystemRules/TunnelGuard.h"
#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

using Owner = TunnelGuard::Owner;
using Target = TunnelGuard::Target;

struct Entry {
    std::optional<Target> target;  // none: neither "port" nor "address"
    std::set<std::string> ports;
    std::set<Owner> owners;
};

// Both numbers are required: the pid alone could by now belong to another process.
std::optional<Owner> ownerFrom(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("pid") || !value.contains("started")) return std::nullopt;
    const auto pid = platform::readValue<int32_t>(value["pid"]);
    const auto started = platform::readValue<uint64_t>(value["started"]);
    if (!pid || !started) return std::nullopt;
    return Owner{*pid, *started};
}

// Strict: a present key of the wrong type, or a missing "owners", refuses
// the entry and so the whole file.
std::optional<Entry> entryFrom(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("owners") || !value["owners"].is_array()) return std::nullopt;
    Entry entry;
    for (const auto& element : value["owners"]) {
        const auto owner = ownerFrom(element);
        if (!owner) return std::nullopt;
        entry.owners.insert(*owner);
    }
    std::optional<std::string> port, address;
    // The assignment inside the condition separates two cases: a missing key leaves `port` empty
    // and goes on, a key that is not a string refuses the entry.
    if (value.contains("port") && !(port = platform::readValue<std::string>(value["port"]))) return std::nullopt;
    if (value.contains("address") && !(address = platform::readValue<std::string>(value["address"]))) {
        return std::nullopt;
    }
    if (value.contains("ports")) {
        const auto ports = platform::readValue<std::vector<std::string>>(value["ports"]);
        if (!ports) return std::nullopt;
        entry.ports.insert(ports->begin(), ports->end());
    }
    // If an entry has both keys, the port wins and the address is ignored.
    if (port) {
        entry.target = Target::port(*port);
    } else if (address) {
        entry.target = Target::address(*address);
    }
    return entry;
}

// All or nothing: one bad element among ten gives no entries at all, and `load` then takes over
// nothing.
std::optional<std::vector<Entry>> entriesFrom(const platform::Bytes& bytes) {
    const auto document = platform::parseJSON(platform::asText(bytes));
    if (!document || !document->is_array()) return std::nullopt;
    std::vector<Entry> entries;
    for (const auto& element : *document) {
        auto entry = entryFrom(element);
        if (!entry) return std::nullopt;
        entries.push_back(std::move(*entry));
    }
    return entries;
}

template <typename Value>
void unite(std::set<Value>& into, const std::map<Target, std::set<Value>>& table, const Target& target) {
    if (const auto found = table.find(target); found != table.end()) into.insert(found->second.begin(), found->second.end());
}

nlohmann::json ownersJSON(const std::set<Owner>& owners) {
    auto list = nlohmann::json::array();
    for (const auto& owner : owners) list.push_back({{"pid", owner.pid}, {"started", owner.started}});
    return list;
}

}  // namespace

// The work holds only a weak reference to `life`, so a waiting timer does not keep the guard
// going; once the destructor has reset `life`, the work returns without using `this`.
void TunnelGuard::runAfter(double seconds, void (TunnelGuard::*work)()) {
    queue.asyncAfter(seconds, [this, work, alive = std::weak_ptr<int>(life)] {
        if (alive.lock()) (this->*work)();
    });
}

// `saveDue` gathers changes: ten within the five seconds lead to one write, which reads the state
// as it is then. Without a memory nothing is scheduled.
void TunnelGuard::scheduleSaveLocked() {
    if (!inheritance || saveDue) return;
    saveDue = true;
    runAfter(saveDelay, &TunnelGuard::writeMemory);
}

// `checking` allows one waiting check at a time. It takes the lock itself, so the caller must not
// hold it.
void TunnelGuard::scheduleCheck() {
    {
        std::lock_guard guard(lock);
        if (checking) return;
        checking = true;
    }
    runAfter(checkInterval, &TunnelGuard::checkInherited);
}

// Keeps the owners that still hold their target, and drops a target left with none. A port target
// "50000" needs that port among the owner's ports. An address target with recorded ports 50001 and
// 50002 needs at least one of them still unbound; with no recorded ports it is dropped. Needs
// `inheritance` to be set, and runs without the lock because it asks for sockets.
TunnelGuard::OwnerMap TunnelGuard::liveOwners(const OwnerMap& candidates, const PortMap& ports) const {
    // One owner may stand behind many targets; its sockets are looked up once, and a failed
    // look-up is remembered as well. References into the map stay valid as it grows.
    std::map<Owner, std::optional<Sockets>> asked;
    auto socketsOf = [&](const Owner& owner) -> const std::optional<Sockets>& {
        auto found = asked.find(owner);
        if (found == asked.end()) found = asked.emplace(owner, inheritance->sockets(owner)).first;
        return found->second;
    };
    OwnerMap live;
    for (const auto& [target, owners] : candidates) {
        const auto recorded = ports.find(target);
        std::set<Owner> holding;
        for (const auto& owner : owners) {
            const auto& sockets = socketsOf(owner);
            // Sockets that can't be read, as when the process is gone, count as not holding
            // anything.
            if (!sockets) continue;
            const bool holds =
                target.kind == Target::Kind::port
                    ? sockets->ports.contains(target.text)
                    : recorded != ports.end() &&
                          std::any_of(recorded->second.begin(), recorded->second.end(),
                                      [&](const std::string& port) { return sockets->unboundPorts.contains(port); });
            if (holds) holding.insert(owner);
        }
        if (!holding.empty()) live.emplace(target, std::move(holding));
    }
    return live;
}

// Starts by clearing the state, so each early return leaves a guard without targets, and flows
// opened before the call are forgotten. Returns how many targets were taken over, not how many
// entries the file had.
int64_t TunnelGuard::load() {
    {
        std::lock_guard guard(lock);
        resetLocked();
    }
    if (!inheritance) return 0;
    const auto bytes = platform::readFile(inheritance->file);
    if (!bytes) return 0;
    const auto entries = entriesFrom(*bytes);
    if (!entries) return 0;

    OwnerMap ownersByTarget;
    PortMap portsByTarget;
    for (const auto& entry : *entries) {
        if (!entry.target) continue;
        // Entries naming the same target are merged, owners with owners and ports with ports.
        ownersByTarget[*entry.target].insert(entry.owners.begin(), entry.owners.end());
        if (entry.target->kind == Target::Kind::address) {
            portsByTarget[*entry.target].insert(entry.ports.begin(), entry.ports.end());
        }
    }
    auto live = liveOwners(ownersByTarget, portsByTarget);
    const auto taken = int64_t(live.size());
    {
        std::lock_guard guard(lock);
        for (const auto& [target, holding] : live) {
            if (auto ports = portsByTarget.find(target); ports != portsByTarget.end()) {
                inheritedPorts.emplace(target, ports->second);
            }
        }
        inherited = std::move(live);
    }
    // Only after unlocking, since `scheduleCheck` locks again.
    if (taken > 0) scheduleCheck();
    return taken;
}

// Works on copies so that the slow socket look-ups run unlocked. `liveOwners` never adds a target,
// so comparing sizes is enough: three candidates and two live ones mean one was dropped. A target
// that lost only some of its owners stays as it was. True when at least one target was let go.
bool TunnelGuard::pruneInherited() {
    if (!inheritance) return false;
    OwnerMap candidates;
    PortMap ports;
    {
        std::lock_guard guard(lock);
        candidates = inherited;
        ports = inheritedPorts;
    }
    if (candidates.empty()) return false;
    const auto live = liveOwners(candidates, ports);
    if (live.size() >= candidates.size()) return false;
    std::lock_guard guard(lock);
    for (const auto& [target, holding] : candidates) {
        if (live.contains(target)) continue;
        inherited.erase(target);
        inheritedPorts.erase(target);
    }
    scheduleSaveLocked();
    return true;
}

void TunnelGuard::checkInherited() {
    std::function<void()> changed;
    {
        std::lock_guard guard(lock);
        // Cleared first, or the `scheduleCheck` at the end would see a check still waiting and the
        // chain would stop. It goes on every thirty seconds until nothing is inherited.
        checking = false;
    }
    const bool dropped = pruneInherited();
    bool stillInherited;
    {
        std::lock_guard guard(lock);
        changed = listeners.changed;
        stillInherited = !inherited.empty();
    }
    if (dropped && changed) changed();
    if (stillInherited) scheduleCheck();
}

// Copies what it needs under the lock, then asks for sockets, builds the JSON and writes without
// it. The file is replaced by the present state, so targets no longer guarded drop out of it.
void TunnelGuard::writeMemory() {
    if (!inheritance) return;
    struct Material {
        Target target;
        std::set<Owner> owners;
        std::set<std::string> ports;
        std::map<Owner, std::set<std::string>> unboundAtFirst;
    };
    std::vector<Material> materials;
    {
        std::lock_guard guard(lock);
        // Cleared under the same lock that reads the tables: a change made after this block
        // schedules a new save, and one made before is already in the copy.
        saveDue = false;
        std::set<Target> guarded;
        for (const auto& [target, count] : open) guarded.insert(target);
        for (const auto& [target, until] : lingering) guarded.insert(target);
        for (const auto& [target, from] : inherited) guarded.insert(target);
        for (const auto& target : guarded) {
            Material material{target, {}, {}, {}};
            unite(material.owners, owners, target);
            unite(material.owners, inherited, target);
            // Without an owner there would be no process to ask after a restart, so the entry
            // could not be taken over.
            if (material.owners.empty()) continue;
            unite(material.ports, addressPorts, target);
            unite(material.ports, inheritedPorts, target);
            if (auto found = unboundBefore.find(target); found != unboundBefore.end()) {
                material.unboundAtFirst = found->second;
            }
            materials.push_back(std::move(material));
        }
    }

    auto document = nlohmann::json::array();
    for (auto& material : materials) {
        if (material.target.kind == Target::Kind::port) {
            document.push_back({{"port", material.target.text}, {"owners", ownersJSON(material.owners)}});
            continue;
        }
        // Unbound sockets opened after the owner's first portless flow to the
        // address may send there too.
        for (const auto& [owner, before] : material.unboundAtFirst) {
            const auto sockets = inheritance->sockets(owner);
            if (!sockets) continue;
            for (const auto& port : sockets->unboundPorts) {
                // If the owner had 50001 unbound at first and now has 50001 and 50002, only 50002
                // is added. Ports unbound from the start are left out, as they prove nothing about
                // this address.
                if (!before.contains(port)) material.ports.insert(port);
            }
        }
        document.push_back({{"address", material.target.text},
                            {"ports", std::vector<std::string>(material.ports.begin(), material.ports.end())},
                            {"owners", ownersJSON(material.owners)}});
    }
    const std::string text = platform::compactJSON(document);
    inheritance->write(platform::asBytes(text), inheritance->file);
}

// Returns once the file work is done, going through the queue so as not to run beside a delayed
// save. Don't call it with the lock held, which `writeMemory` takes, or from work on the queue,
// which would wait for itself.
void TunnelGuard::save() {
    if (!inheritance) return;
    queue.sync([this] { writeMemory(); });
}

}  // namespace fenwarden
