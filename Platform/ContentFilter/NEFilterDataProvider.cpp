/*
 * Supplies the provider's default callbacks and its calls back to the host. The defaults answer
 * inside the call itself: success on start, `allow` for flows and bytes, and an empty optional
 * from the `AtOnce` variants. `resumeFlow` and `apply` go the other way: they fetch the host
 * through `currentHost` and forward to it. The weak host pointer is the one piece of shared state,
 * and `hostLock` guards it.
 */
#include "Platform/ContentFilter/NEFilterDataProvider.h"

#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

// An empty optional means success; the handler runs on the caller's thread before this returns.
void NEFilterDataProvider::startFilter(NEFilterErrorHandler completionHandler) {
    completionHandler(std::nullopt);
}

void NEFilterDataProvider::stopFilter(NEProviderStopReason, std::function<void()> completionHandler) {
    completionHandler();
}

NEFilterNewFlowVerdict NEFilterDataProvider::handleNewFlow(const std::shared_ptr<NEFilterFlow>&) {
    return NEFilterNewFlowVerdict::allow();
}

// Empty means undecided, which is not the same as `allow()`.
std::optional<NEFilterNewFlowVerdict> NEFilterDataProvider::handleNewFlowAtOnce(const std::shared_ptr<NEFilterFlow>&) {
    return std::nullopt;
}

// `allow()` covers the rest of the direction, so a flow left to this default shows its outbound
// bytes once at most.
NEFilterDataVerdict NEFilterDataProvider::handleOutboundData(const std::shared_ptr<NEFilterFlow>&, uint64_t,
                                                             ByteSpan) {
    return NEFilterDataVerdict::allow();
}

NEFilterDataVerdict NEFilterDataProvider::handleOutboundDataComplete(const std::shared_ptr<NEFilterFlow>&) {
    return NEFilterDataVerdict::allow();
}

NEFilterDataVerdict NEFilterDataProvider::handleInboundData(const std::shared_ptr<NEFilterFlow>&, uint64_t,
                                                            ByteSpan) {
    return NEFilterDataVerdict::allow();
}

std::optional<NEFilterDataVerdict> NEFilterDataProvider::handleOutboundDataAtOnce(const std::shared_ptr<NEFilterFlow>&,
                                                                                  uint64_t, ByteSpan) {
    return std::nullopt;
}

std::optional<NEFilterDataVerdict> NEFilterDataProvider::handleInboundDataAtOnce(const std::shared_ptr<NEFilterFlow>&,
                                                                                 uint64_t, ByteSpan) {
    return std::nullopt;
}

void NEFilterDataProvider::handle(const NEFilterReport&) {}

void NEFilterDataProvider::resumeFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                      const NEFilterResumeVerdict& verdict) {
    // The shared pointer keeps the host alive for the whole call, even if its owner lets go
    // meanwhile.
    if (auto attached = currentHost()) attached->resumeFlow(flow, verdict);
}

void NEFilterDataProvider::apply(const NEFilterSettings& settings, NEFilterErrorHandler completionHandler) {
    if (auto attached = currentHost()) {
        attached->apply(settings, std::move(completionHandler));
        return;
    }
    // Answered later, as a host would, so callers never see their handler run
    // inside their own call.
    DispatchQueue::global().async([handler = std::move(completionHandler)] {
        // The block captures the handler and not `this`, so it may run after the provider is gone.
        handler(NEFilterError{"no filter host"});
    });
}

void NEFilterDataProvider::attachHost(std::weak_ptr<FlowHost> newHost) {
    std::lock_guard guard(hostLock);
    host = std::move(newHost);
}

// The lock is held just while the pointer is copied, so a host may call back into the provider
// without a deadlock. Null when no host was attached or it has been destroyed.
std::shared_ptr<FlowHost> NEFilterDataProvider::currentHost() const {
    std::lock_guard guard(hostLock);
    return host.lock();
}

}  // namespace platform
