#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// The system's dynamic configuration: keys ("State:/Network/Global/IPv4")
// with dictionary values, filled by sources that watch the kernel and the
// resolver, read and watched through named sessions.
//
// Sources own fields, not keys: two sources may feed one key, each setting
// and removing only its own fields. A session's temporary keys vanish with
// the session. Watchers hear of changes on their own queue, with the changed
// keys; nothing is called under the store's lock.
//
// Thread-safe.
class DynamicStore {
public:
    using Dictionary = nlohmann::json;  // always an object
    using Keys = std::vector<std::string>;
    using Watcher = std::function<void(const Keys& changed)>;

    class Session;

    DynamicStore();
    ~DynamicStore();
    DynamicStore(const DynamicStore&) = delete;
    DynamicStore& operator=(const DynamicStore&) = delete;

    // The process's store. Its sources are started by whoever owns them.
    static DynamicStore& shared();

    std::optional<Dictionary> value(const std::string& key) const;
    // The values of the given keys and of every key that a pattern (an
    // ECMAScript regular expression) matches as a whole. A faulty pattern
    // matches nothing.
    std::map<std::string, Dictionary> values(const Keys& keys, const Keys& patterns) const;

    // Replaces a key's dictionary; false (and nothing changed) for a value
    // that is no dictionary.
    bool setValue(const std::string& key, const Dictionary& value);
    void removeValue(const std::string& key);
    // Sets the given fields and leaves the others; a null field is removed.
    // A dictionary left empty removes its key. False for fields that are no
    // dictionary.
    bool setFields(const std::string& key, const Dictionary& fields);

    // A named client of the store. Its temporary keys and its watch end with it.
    std::unique_ptr<Session> session(std::string name);

private:
    struct Watch {
        uint64_t session = 0;
        Keys keys;
        std::vector<std::regex> patterns;
        DispatchQueue queue;
        Watcher watcher;

        bool matches(const std::string& key) const;
    };

    void changed(const Keys& keys);
    void endSession(uint64_t id, const Keys& temporaryKeys);
    void setWatch(Watch watch);

    mutable std::mutex lock;
    std::map<std::string, Dictionary> entries;
    std::vector<Watch> watches;
    uint64_t lastSession = 0;
};

class DynamicStore::Session {
public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::string& name() const { return sessionName; }
    DynamicStore& store() const { return owner; }

    // Sets a key that is removed when the session ends.
    bool setTemporaryValue(const std::string& key, const Dictionary& value);

    // Calls `watcher` on `queue` after each change of a given key or of a key
    // that a pattern matches as a whole; replaces the session's earlier watch.
    void watch(Keys keys, Keys patterns, DispatchQueue queue, Watcher watcher);

private:
    friend class DynamicStore;
    Session(DynamicStore& owner, uint64_t id, std::string name);

    DynamicStore& owner;
    const uint64_t id;
    const std::string sessionName;
    std::mutex lock;
    Keys temporaryKeys;
};

}  // namespace platform
