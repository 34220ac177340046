#include "Platform/DBus/BusConnection.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "Platform/Control/IOLoop.h"

namespace platform {
namespace {

struct MatchMark {
    std::weak_ptr<BusConnection> owner;
    size_t index = 0;
};

}  // namespace

std::shared_ptr<BusConnection> BusConnection::open(const std::optional<std::string>& address, DispatchQueue queue) {
    return queue.sync([&]() -> std::shared_ptr<BusConnection> {
        sd_bus* bus = nullptr;
        int result = 0;
        if (!address) {
            result = sd_bus_open_system(&bus);
        } else {
            result = sd_bus_new(&bus);
            if (result >= 0) result = sd_bus_set_address(bus, address->c_str());
            if (result >= 0) result = sd_bus_set_bus_client(bus, 1);
            if (result >= 0) result = sd_bus_start(bus);
        }
        if (result >= 0) result = sd_bus_set_method_call_timeout(bus, callTimeoutMicroseconds);
        if (result < 0) {
            sd_bus_unref(bus);
            return nullptr;
        }
        return std::shared_ptr<BusConnection>(new BusConnection(bus, queue));
    });
}

BusConnection::BusConnection(sd_bus* bus, DispatchQueue queue) : bus(bus), workQueue(std::move(queue)) {}

BusConnection::~BusConnection() {
    if (loopKey) detail::IOLoop::shared().close(loopKey);
    sd_bus_flush_close_unref(bus);
}

void BusConnection::run(const std::function<void(sd_bus* bus)>& work) const {
    workQueue.sync([&] { work(bus); });
}

void BusConnection::watchSignals(const std::string& pathNamespace, std::function<void(sd_bus* bus)> signalled) {
    run([&](sd_bus*) {
        const std::string rule = "type='signal',path_namespace='" + pathNamespace + "'";
        auto* mark = new MatchMark{weak_from_this(), handlers.size()};
        handlers.push_back(std::move(signalled));
        pending.push_back(false);
        auto callback = [](sd_bus_message*, void* data, sd_bus_error*) -> int {
            auto* found = static_cast<MatchMark*>(data);
            if (auto self = found->owner.lock()) self->pending[found->index] = true;
            return 0;
        };
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_match(bus, &slot, rule.c_str(), callback, mark) < 0) {
            delete mark;
            return;
        }
        sd_bus_slot_set_destroy_callback(slot, [](void* data) { delete static_cast<MatchMark*>(data); });
        // Floating, the bus holds the slot and frees it with itself; our own
        // reference still has to go, or the slot and its mark outlive the bus.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    });
}

void BusConnection::start() {
    int fd = -1;
    run([&](sd_bus* connection) { fd = ::dup(sd_bus_get_fd(connection)); });
    if (fd < 0) return;
    // The loop closes its own copy of the socket; sd-bus keeps the original.
    loopKey = detail::IOLoop::shared().watch(fd, EPOLLIN, [weak = weak_from_this()](uint32_t) {
        auto self = weak.lock();
        if (!self) return;
        // Paused until the queue has read what is waiting, so the loop does
        // not report the same readiness again meanwhile.
        detail::IOLoop::shared().change(self->loopKey, 0);
        self->workQueue.async([weak] {
            if (auto self = weak.lock()) {
                self->processIncoming();
                detail::IOLoop::shared().change(self->loopKey, EPOLLIN);
            }
        });
    });
    // Calls made so far may have left signals in sd-bus's buffer.
    workQueue.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->processIncoming();
    });
}

void BusConnection::processIncoming() {
    for (;;) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        bool any = false;
        for (size_t index = 0; index < handlers.size(); ++index) {
            if (!pending[index]) continue;
            pending[index] = false;
            any = true;
            handlers[index](bus);
        }
        // A handler's calls may have buffered further signals.
        if (!any) return;
    }
}

bool BusConnection::hasOwner(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &error, &reply, "s", name) >= 0)
        if (sd_bus_message_read(reply, "b", &owned) < 0) owned = 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return owned != 0;
}

}  // namespace platform
