#pragma once

#include <optional>

#include "Platform/AppProxy/DNSProxyHost.h"
#include "Platform/ContentFilter/Netfilter/SocketOwners.h"

namespace fenwarden {

// The program behind an intercepted DNS flow: its socket's owner as program
// identity names it, and the interface the socket is bound to. A socket
// that is gone names no program.
platform::InterceptingDNSProxyHost::Owner flowOwner(const platform::SocketEnds& ends);
// The same without a search of the processes or a read of a program's file:
// none when only `flowOwner` can tell.
std::optional<platform::InterceptingDNSProxyHost::Owner> flowOwnerAtOnce(const platform::SocketEnds& ends);
// `flowOwner`, with the owners found through `owners`.
platform::InterceptingDNSProxyHost::Owner flowOwnerThrough(const platform::SocketEnds& ends,
                                                           platform::SocketOwners& owners);

}  // namespace fenwarden
