#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Platform/Data/Bytes.h"
#include "Platform/DynamicStore/DynamicStore.h"

namespace platform {

// Feeds the field "PrimaryInterface" of "State:/Network/Global/IPv4" and
// "State:/Network/Global/IPv6": the interface the kernel picks for a
// well-known public address of each family, policy rules included, so a VPN
// that routes by rule and table of its own is the primary interface. Whoever
// owns the source renews it on routing changes.
class PrimaryInterfaceSource {
public:
    // The interface of the kernel's route for an address of 4 or 16 bytes.
    using Lookup = std::function<std::optional<std::string>(ByteSpan address)>;

    static constexpr const char* ipv4Key = "State:/Network/Global/IPv4";
    static constexpr const char* ipv6Key = "State:/Network/Global/IPv6";
    static constexpr const char* field = "PrimaryInterface";

    PrimaryInterfaceSource(DynamicStore& store, Lookup lookup);

    // The kernel's own route lookup.
    static Lookup kernelLookup();

    // Asks the kernel again and sets or removes the field of both keys.
    void renew();

private:
    void renewKey(const char* key, ByteSpan address);

    DynamicStore& store;
    const Lookup lookup;
};

}  // namespace platform
