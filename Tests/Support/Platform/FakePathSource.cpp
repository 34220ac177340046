/*
 * Keeps a list of interfaces and a table of callbacks, and calls every callback registered at that
 * moment when the list is replaced.
 */
#include "Support/Platform/FakePathSource.h"

namespace platform {

void FakePathSource::set(std::vector<NWInterface> interfaces) {
    std::map<uint64_t, std::function<void()>> current;
    {
        std::lock_guard hold(lock);
        list = std::move(interfaces);
        current = watchers;
    }
    // Called on a copy with the lock released, so a watcher may call `available` or `unwatch`
    // without deadlock.
    for (const auto& [id, changed] : current) changed();
}

size_t FakePathSource::watcherCount() const {
    std::lock_guard hold(lock);
    return watchers.size();
}

std::vector<NWInterface> FakePathSource::available() {
    std::lock_guard hold(lock);
    return list;
}

uint64_t FakePathSource::watch(std::function<void()> changed) {
    std::lock_guard hold(lock);
    // Ids start at 1 and are not reused.
    watchers.emplace(++lastID, std::move(changed));
    return lastID;
}

void FakePathSource::unwatch(uint64_t id) {
    std::lock_guard hold(lock);
    watchers.erase(id);
}

}  // namespace platform
