/*
 * Renews the source once on the caller's thread, then registers a listener that only queues
 * further renewals and keeps source and queue alive by capture.
 */
#include "FenwardenFilter/NetworkWatch/StoreFeed.h"

#include "FenwardenFilter/NetworkWatch/RoutingSocket.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace fenwarden {

void feedPrimaryInterface(RoutingSocket& socket, std::shared_ptr<platform::PrimaryInterfaceSource> source) {
    source->renew();
    platform::DispatchQueue queue("primary-interface");
    socket.listen([source, queue](const RoutingSocket::Message&) { queue.async([source] { source->renew(); }); });
}

}  // namespace fenwarden
