#pragma once

#include <mutex>

namespace fenwarden {

// Whether the DNS proxy runs: true from its start to its stop. The proxy
// writes it; the split-routes planner reads it while it plans, so that names
// of listed sites are sent past the tunnel only while the proxy can take
// their lookups. It lives beside its reader: the proxy sits above the split
// routes and asks them where each lookup goes. Safe from any thread; the lock
// is held only for the read or the write.
class ProxyRunningFlag {
public:
    bool get() const {
        std::lock_guard guard(lock);
        return value;
    }
    void set(bool running) {
        std::lock_guard guard(lock);
        value = running;
    }

private:
    mutable std::mutex lock;
    bool value = false;
};

// The one flag of the process, false until the proxy first starts.
inline ProxyRunningFlag dnsProxyRunning;

}  // namespace fenwarden
