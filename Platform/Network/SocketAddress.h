#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "Platform/Data/Bytes.h"

namespace platform {

// The address of an IPv4 or IPv6 socket address: 4 or 16 bytes, network order.
inline Bytes addressBytes(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        const auto& address = reinterpret_cast<const sockaddr_in&>(storage).sin_addr;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
        return Bytes(bytes, bytes + 4);
    }
    const auto& address = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return Bytes(address.s6_addr, address.s6_addr + 16);
}

// Its port, in host order.
inline uint16_t portOf(const sockaddr_storage& storage) {
    return ntohs(storage.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(storage).sin_port
                                              : reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
}

}  // namespace platform
