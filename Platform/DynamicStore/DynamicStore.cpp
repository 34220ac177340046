/*
 * Holds the dictionaries by key and tells sessions when they change. Each writer alters `entries`
 * under the lock, notes whether anything differs, and calls changed only after letting go, because
 * changed takes the same non-recursive lock. That copies the matching watchers and queues their
 * calls, which carry keys and no values: a watcher that reads the store may find a newer state. A
 * session's id ties it to its one watch, and its end removes that watch and its temporary keys.
 */
#include "Platform/DynamicStore/DynamicStore.h"

#include <algorithm>
#include <iterator>

namespace platform {
namespace {

std::vector<std::regex> compiled(const DynamicStore::Keys& patterns) {
    std::vector<std::regex> result;
    for (const auto& pattern : patterns) {
        try {
            result.emplace_back(pattern, std::regex::ECMAScript);
        } catch (const std::regex_error&) {
            // A faulty pattern matches nothing rather than everything.
        }
    }
    return result;
}

bool matchesAny(const std::vector<std::regex>& patterns, const std::string& key) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::regex& pattern) { return std::regex_match(key, pattern); });
}

}  // namespace

bool DynamicStore::Watch::matches(const std::string& key) const {
    return std::find(keys.begin(), keys.end(), key) != keys.end() || matchesAny(patterns, key);
}

DynamicStore::DynamicStore() = default;
DynamicStore::~DynamicStore() = default;

DynamicStore& DynamicStore::shared() {
    // Never freed: sources write to it until the process ends.
    static auto* const store = new DynamicStore;
    return *store;
}

std::optional<DynamicStore::Dictionary> DynamicStore::value(const std::string& key) const {
    std::lock_guard hold(lock);
    const auto found = entries.find(key);
    if (found == entries.end()) return std::nullopt;
    return found->second;
}

std::map<std::string, DynamicStore::Dictionary> DynamicStore::values(const Keys& keys, const Keys& patterns) const {
    const auto expressions = compiled(patterns);
    std::map<std::string, Dictionary> result;
    std::lock_guard hold(lock);
    for (const auto& [key, value] : entries) {
        if (std::find(keys.begin(), keys.end(), key) != keys.end() || matchesAny(expressions, key)) {
            result.emplace(key, value);
        }
    }
    return result;
}

bool DynamicStore::setValue(const std::string& key, const Dictionary& value) {
    if (!value.is_object()) return false;
    bool differs = false;
    {
        std::lock_guard hold(lock);
        // A new key starts as null, which differs from every object, so even an empty dictionary
        // set for the first time is reported.
        auto& entry = entries[key];
        differs = entry != value;
        entry = value;
    }
    if (differs) changed({key});
    return true;
}

void DynamicStore::removeValue(const std::string& key) {
    bool removed = false;
    {
        std::lock_guard hold(lock);
        removed = entries.erase(key) > 0;
    }
    if (removed) changed({key});
}

bool DynamicStore::setFields(const std::string& key, const Dictionary& fields) {
    if (!fields.is_object()) return false;
    bool differs = false;
    {
        std::lock_guard hold(lock);
        auto found = entries.find(key);
        // Works on a copy, so the old value is still there to compare with. With {a: 1, b: 2}
        // stored, the fields {a: null, c: 3} give {b: 2, c: 3}; a following {b: null, c: null}
        // empties it and the key goes.
        Dictionary merged = found == entries.end() ? Dictionary::object() : found->second;
        for (const auto& [field, value] : fields.items()) {
            if (value.is_null()) {
                merged.erase(field);
            } else {
                merged[field] = value;
            }
        }
        // Must be worked out before the entry is erased or overwritten below, as `found` refers to
        // the old value. Removing fields from an absent key changes nothing and is not reported.
        differs = found == entries.end() ? !merged.empty() : merged != found->second;
        if (merged.empty()) {
            entries.erase(key);
        } else {
            entries[key] = std::move(merged);
        }
    }
    if (differs) changed({key});
    return true;
}

std::unique_ptr<DynamicStore::Session> DynamicStore::session(std::string name) {
    std::lock_guard hold(lock);
    // Ids start at 1 and count up, so an old watch cannot pass for a new session's. The
    // constructor is private, which rules out make_unique.
    return std::unique_ptr<Session>(new Session(*this, ++lastSession, std::move(name)));
}

void DynamicStore::changed(const Keys& keys) {
    struct Call {
        DispatchQueue queue;
        Watcher watcher;
        Keys keys;
    };
    std::vector<Call> calls;
    {
        std::lock_guard hold(lock);
        for (const auto& watch : watches) {
            Keys matching;
            std::copy_if(keys.begin(), keys.end(), std::back_inserter(matching),
                         [&](const std::string& key) { return watch.matches(key); });
            if (!matching.empty()) calls.push_back({watch.queue, watch.watcher, std::move(matching)});
        }
    }
    // Works on copies, so a watch replaced or ended meanwhile can still get this last call.
    for (auto& call : calls) {
        call.queue.async([watcher = std::move(call.watcher), keys = std::move(call.keys)] { watcher(keys); });
    }
}

void DynamicStore::setWatch(Watch watch) {
    std::lock_guard hold(lock);
    std::erase_if(watches, [&](const Watch& old) { return old.session == watch.session; });
    watches.push_back(std::move(watch));
}

void DynamicStore::endSession(uint64_t id, const Keys& temporaryKeys) {
    {
        std::lock_guard hold(lock);
        // The watch goes first, so the session's own watcher does not hear of its temporary keys
        // being removed here; other sessions' watchers do.
        std::erase_if(watches, [&](const Watch& watch) { return watch.session == id; });
    }
    for (const auto& key : temporaryKeys) removeValue(key);
}

DynamicStore::Session::Session(DynamicStore& owner, uint64_t id, std::string name)
    : owner(owner), id(id), sessionName(std::move(name)) {}

DynamicStore::Session::~Session() {
    Keys keys;
    {
        std::lock_guard hold(lock);
        keys = std::move(temporaryKeys);
    }
    // Needs the store to be still alive, as the session holds only a reference to it.
    owner.endSession(id, keys);
}

bool DynamicStore::Session::setTemporaryValue(const std::string& key, const Dictionary& value) {
    // Only a key that was stored is remembered, and just once however often it is set. The
    // session's end removes the whole key, with any fields others have put there.
    if (!owner.setValue(key, value)) return false;
    std::lock_guard hold(lock);
    if (std::find(temporaryKeys.begin(), temporaryKeys.end(), key) == temporaryKeys.end()) temporaryKeys.push_back(key);
    return true;
}

void DynamicStore::Session::watch(Keys keys, Keys patterns, DispatchQueue queue, Watcher watcher) {
    owner.setWatch(Watch{id, std::move(keys), compiled(patterns), std::move(queue), std::move(watcher)});
}

}  // namespace platform
