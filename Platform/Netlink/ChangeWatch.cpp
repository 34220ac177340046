/*
 * Watches rtnetlink for link, address and route changes on one background thread and calls the
 * subscribers when something may have changed. The first subscribe starts the thread, which runs
 * until the process ends and opens a new socket whenever the old one fails. lock guards the
 * subscribers, the last ID and the started flag.
 */
#include "Platform/Netlink/ChangeWatch.h"

#include <linux/rtnetlink.h>
#include <pthread.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "Platform/Dispatch/ClockAlarm.h"
#include "Platform/Netlink/NetlinkSocket.h"

namespace platform::netlink {
namespace {

constexpr std::array<unsigned, 5> groups{RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                                         RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE};

std::optional<NetlinkSocket> openJoined() {
    auto socket = NetlinkSocket::open();
    if (!socket) return std::nullopt;
    for (const unsigned group : groups) {
        // One failed join gives up the whole socket, because a partly joined one would miss
        // changes silently.
        if (!socket->join(group)) return std::nullopt;
    }
    return socket;
}

}  // namespace

ChangeWatch& ChangeWatch::shared() {
    // Never freed: its thread reads until the process ends.
    static auto* const watch = new ChangeWatch;
    return *watch;
}

uint64_t ChangeWatch::subscribe(std::function<void()> changed) {
    bool start = false;
    uint64_t id = 0;
    {
        std::lock_guard hold(lock);
        id = ++lastID;
        subscribers.emplace(id, std::move(changed));
        // exchange returns the old value, so the first subscriber alone sees false and starts the
        // thread.
        start = !std::exchange(started, true);
    }
    if (start) {
        std::thread([this] {
            pthread_setname_np(pthread_self(), "network changes");
            run();
        }).detach();
    }
    return id;
}

void ChangeWatch::unsubscribe(uint64_t id) {
    std::lock_guard hold(lock);
    subscribers.erase(id);
}

void ChangeWatch::run() {
    std::vector<uint8_t> buffer(8192);
    for (;;) {
        if (auto socket = openJoined()) {
            for (;;) {
                const auto received = socket->receive(buffer);
                // ENOBUFS means the kernel dropped messages, but the socket still works: reading
                // goes on and subscribers are told.
                if (received.error != 0 && received.error != ENOBUFS) break;
                notify();
            }
        }
        ClockAlarm reopen(1);
        notify();
        reopen.wait(never);
    }
}

void ChangeWatch::notify() {
    std::vector<std::function<void()>> current;
    {
        std::lock_guard hold(lock);
        // Copied so that callbacks run without the lock and can themselves subscribe or
        // unsubscribe without deadlock.
        for (const auto& [id, subscriber] : subscribers) current.push_back(subscriber);
    }
    for (const auto& subscriber : current) subscriber();
}

}  // namespace platform::netlink
