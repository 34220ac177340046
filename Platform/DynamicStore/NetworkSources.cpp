#include "Platform/DynamicStore/NetworkSources.h"

#include "Platform/DBus/BusConnection.h"
#include "Platform/DynamicStore/DNSSource.h"
#include "Platform/DynamicStore/ProxyEnvironmentSource.h"
#include "Platform/DynamicStore/ServiceSource.h"

namespace platform {

NetworkSources::NetworkSources(DynamicStore& store, const Places& places)
    : bus(BusConnection::open(places.busAddress, queue)) {
    dns = DNSSource::start(store, places.resolvConf, bus, queue);
    if (bus) services = ServiceSource::start(store, bus);
    proxies = ProxyEnvironmentSource::start(store, places.environment, queue);
    if (bus) bus->start();
}

NetworkSources::~NetworkSources() {
    // The queue ends what it runs before the sources go.
    queue.sync([] {});
}

NetworkSources& NetworkSources::start(DynamicStore& store) {
    // Never freed: feeds the store to the end. Being read, the pointer is
    // kept where the leak checker finds it; a static nobody reads was
    // optimised away and the sources counted as leaked.
    static auto* const sources = new NetworkSources(store, Places{});
    return *sources;
}

}  // namespace platform
