#pragma once

#include <memory>

#include "Platform/DynamicStore/PrimaryInterfaceSource.h"

namespace fenwarden {

class RoutingSocket;

// Renews the primary interface of the dynamic store now and after every
// route, address or link change and every lost notice of the socket, on a
// queue of its own so the socket's thread is not held up.
void feedPrimaryInterface(RoutingSocket& socket, std::shared_ptr<platform::PrimaryInterfaceSource> source);

}  // namespace fenwarden
