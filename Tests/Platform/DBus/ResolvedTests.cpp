#include "Platform/DBus/Resolved.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "Support/PrivateBus.h"
#include "Support/TemporaryFolder.h"

namespace {

// The resolver's manager object: counts flushes, or refuses them.
struct FakeResolver {
    std::atomic<int> flushes = 0;
    bool refuses = false;
    sd_bus_slot* slot = nullptr;

    static int flush(sd_bus_message* call, void* data, sd_bus_error* error) {
        auto* self = static_cast<FakeResolver*>(data);
        if (self->refuses) return sd_bus_error_set_errno(error, EBUSY);
        ++self->flushes;
        return sd_bus_reply_method_return(call, "");
    }

    void serveOn(sd_bus* bus) {
        static const sd_bus_vtable manager[] = {SD_BUS_VTABLE_START(0),
                                                SD_BUS_METHOD("FlushCaches", "", "", flush, 0), SD_BUS_VTABLE_END};
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager", manager,
                                 this);
        sd_bus_request_name(bus, platform::Resolved::serviceName, 0);
    }
};

TEST(ResolvedBackEnd, FlushCachesReachesTheServiceAndReportsRefusalsAndAbsence) {
    testsupport::TemporaryFolder folder("fenwarden-resolved");
    auto bus = testsupport::PrivateBus::start(folder.path());
    if (!bus) GTEST_SKIP() << "no dbus-daemon to start";
    platform::Resolved resolved(bus->address());
    EXPECT_FALSE(resolved.running());
    EXPECT_EQ(resolved.flushCaches(), ENOTCONN);

    FakeResolver fake;
    bus->run([&](sd_bus* server) { fake.serveOn(server); });
    EXPECT_TRUE(resolved.running());
    EXPECT_EQ(resolved.flushCaches(), 0);
    EXPECT_EQ(fake.flushes, 1);

    bus->run([&](sd_bus*) { fake.refuses = true; });
    EXPECT_EQ(resolved.flushCaches(), EBUSY);
    EXPECT_EQ(fake.flushes, 1);
    bus->run([&](sd_bus*) { sd_bus_slot_unref(fake.slot); });
}

TEST(ResolvedBackEnd, NoBusIsNoService) {
    platform::Resolved resolved(std::string("unix:path=/nonexistent/fenwarden-bus"));
    EXPECT_FALSE(resolved.running());
    EXPECT_EQ(resolved.flushCaches(), ENOTCONN);
}

}  // namespace
