/*
 * Finds the network interface that ordinary IPv4 and IPv6 traffic leaves through, by looking up
 * the route to one sample address per family, and records its name in the store. The lookup is
 * passed in; kernelLookup gives the one that asks over netlink. Each renew call handles the two
 * families separately, so one may have an interface while the other has none.
 */
#include "Platform/DynamicStore/PrimaryInterfaceSource.h"

#include <array>

#include "Platform/Netlink/NetlinkSocket.h"

namespace platform {
namespace {

// 1.1.1.1 and 2606:4700:4700::1111: public resolvers whose route is the one
// ordinary traffic takes.
constexpr std::array<uint8_t, 4> ipv4Sample{1, 1, 1, 1};
constexpr std::array<uint8_t, 16> ipv6Sample{0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11};

}  // namespace

PrimaryInterfaceSource::PrimaryInterfaceSource(DynamicStore& store, Lookup lookup)
    : store(store), lookup(std::move(lookup)) {}

PrimaryInterfaceSource::Lookup PrimaryInterfaceSource::kernelLookup() {
    return [](ByteSpan address) -> std::optional<std::string> {
        const auto answer = netlink::lookupRoute(address);
        if (!answer.outputIndex) return std::nullopt;
        return netlink::interfaceName(*answer.outputIndex);
    };
}

void PrimaryInterfaceSource::renew() {
    renewKey(ipv4Key, ipv4Sample);
    renewKey(ipv6Key, ipv6Sample);
}

void PrimaryInterfaceSource::renewKey(const char* key, ByteSpan address) {
    const auto interface = lookup(address);
    DynamicStore::Dictionary fields = DynamicStore::Dictionary::object();
    // Without an interface the field is set to null, which setFields takes as a request to remove
    // it; other fields of the key stay.
    fields[field] = interface ? DynamicStore::Dictionary(*interface) : DynamicStore::Dictionary();
    store.setFields(key, fields);
}

}  // namespace platform
