#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Dispatch/CancelToken.h"

namespace platform::netlink {

// Tells its subscribers that links, addresses or routes may have changed:
// after every datagram of those rtnetlink groups and after every loss. One
// thread, "network changes", reads for the whole process from the first
// subscription on; a lost socket is opened again after one second on the
// current clock. Subscribers run on that thread and keep their work short;
// one may still be called once while it unsubscribes, so it holds what it
// reaches weakly.
class ChangeWatch {
public:
    static ChangeWatch& shared();

    uint64_t subscribe(std::function<void()> changed);
    void unsubscribe(uint64_t id);

private:
    ChangeWatch() = default;
    void run();
    void notify();

    std::mutex lock;
    std::map<uint64_t, std::function<void()>> subscribers;
    uint64_t lastID = 0;
    bool started = false;
    const CancelToken never;
};

}  // namespace platform::netlink
