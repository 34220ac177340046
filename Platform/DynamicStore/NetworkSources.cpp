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

void NetworkSources::start(DynamicStore& store) {
    static auto* const sources = new NetworkSources(store, Places{});  // never freed: feeds the store to the end
    (void)sources;
}

}  // namespace platform
