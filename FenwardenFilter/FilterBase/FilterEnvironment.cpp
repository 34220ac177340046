#include "FenwardenFilter/FilterBase/FilterEnvironment.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "FenwardenFilter/FilterBase/FilterAddOn.h"

namespace fenwarden {
namespace {

// Written once, read from every thread; the lock is held only while copying.
struct Storage {
    std::mutex lock;
    std::optional<FilterEnvironment> environment;
    std::shared_ptr<FilterAddOn> addOn;
};

Storage& storage() {
    static Storage* const shared = new Storage;  // never freed: read until the process ends
    return *shared;
}

}  // namespace

void FilterEnvironment::configure(const FilterEnvironment& environment, std::shared_ptr<FilterAddOn> addOn) {
    Storage& stored = storage();
    std::lock_guard guard(stored.lock);
    // Configuring twice means the host's start-up order is broken; carrying on
    // would let parts of the core run with different settings.
    if (stored.environment) std::abort();
    stored.environment = environment;
    stored.addOn = std::move(addOn);
}

namespace {

// What `read` takes of the configured environment; stops the process when
// the host has not configured one yet.
template <typename Read>
auto readConfigured(const Read& read) {
    Storage& stored = storage();
    std::lock_guard guard(stored.lock);
    if (!stored.environment) std::abort();
    return read(*stored.environment);
}

}  // namespace

FilterEnvironment FilterEnvironment::current() {
    return readConfigured([](const FilterEnvironment& environment) { return environment; });
}

bool FilterEnvironment::isSandboxed() {
    return readConfigured([](const FilterEnvironment& environment) { return environment.sandboxed; });
}

std::shared_ptr<FilterAddOn> FilterEnvironment::addOn() {
    Storage& stored = storage();
    std::lock_guard guard(stored.lock);
    return stored.addOn;
}

}  // namespace fenwarden
