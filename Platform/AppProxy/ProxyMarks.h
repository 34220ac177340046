#pragma once

#include <cstdint>

namespace platform {

// Socket marks of the DNS proxy, apart from the flow filter's top four bits.
// Its own sockets carry `dnsProxyExemptMark`, so that the interception never
// takes their queries back to the proxy; `dnsProxyRouteMark` routes the
// programs' intercepted queries to the loopback, where the proxy takes them.
inline constexpr uint32_t dnsProxyExemptMark = 0x08000000;
inline constexpr uint32_t dnsProxyRouteMark = 0x04000000;

}  // namespace platform
