#pragma once

#include <memory>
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
// Both, with the owners found through `owners`; made on `flowOwnersSystem()`,
// they ask sock_diag once per flow.
platform::InterceptingDNSProxyHost::Owner flowOwnerThrough(const platform::SocketEnds& ends,
                                                           platform::SocketOwners& owners);
std::optional<platform::InterceptingDNSProxyHost::Owner> flowOwnerAtOnceThrough(const platform::SocketEnds& ends,
                                                                                platform::SocketOwners& owners);
// This machine's sockets and processes, where the socket whose owner is
// asked for at once is not looked up a second time.
std::shared_ptr<platform::SocketOwners::System> flowOwnersSystem();

}  // namespace fenwarden
