#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/Network/NWPathMonitor.h"

namespace platform {

// For tests: interfaces set by hand; every `set` tells the watchers at once,
// on the calling thread.
class FakePathSource final : public PathSource {
public:
    void set(std::vector<NWInterface> interfaces);
    size_t watcherCount() const;

    std::vector<NWInterface> available() override;
    uint64_t watch(std::function<void()> changed) override;
    void unwatch(uint64_t id) override;

private:
    mutable std::mutex lock;
    std::vector<NWInterface> list;
    std::map<uint64_t, std::function<void()>> watchers;
    uint64_t lastID = 0;
};

}  // namespace platform
