#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Data/Bytes.h"
#include "Platform/ContentFilter/FlowHost.h"
#include "Platform/ContentFilter/NEFilterDataVerdict.h"
#include "Platform/ContentFilter/NEFilterError.h"
#include "Platform/ContentFilter/NEFilterNewFlowVerdict.h"
#include "Platform/ContentFilter/NEFilterReport.h"
#include "Platform/ContentFilter/NEFilterResumeVerdict.h"
#include "Platform/ContentFilter/NEFilterSettings.h"
#include "Platform/ContentFilter/NEProviderStopReason.h"

namespace platform {

// The socket content filter: a subclass overrides the callbacks the host calls.
// The host creates the provider, attaches itself, calls `startFilter`, then the
// flow callbacks (several flows at once, on several threads; the callbacks of
// one flow one at a time), and finally `stopFilter`.
//
// The defaults let everything pass and finish at once, so a subclass overrides
// only what it filters.
class NEFilterDataProvider {
public:
    NEFilterDataProvider() = default;
    virtual ~NEFilterDataProvider() = default;
    NEFilterDataProvider(const NEFilterDataProvider&) = delete;
    NEFilterDataProvider& operator=(const NEFilterDataProvider&) = delete;

    // Calls `completionHandler` once, when the filter is ready or failed to start.
    virtual void startFilter(NEFilterErrorHandler completionHandler);
    // Calls `completionHandler` once the filter's work is saved.
    virtual void stopFilter(NEProviderStopReason reason, std::function<void()> completionHandler);

    virtual NEFilterNewFlowVerdict handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow);
    // The new flow's verdict when it needs no waiting (no reads of files,
    // processes or the network, no lock held long), for a host that decides
    // where the flow's packet is read; nothing sends the flow on to
    // `handleNewFlow` on a worker. The default answers nothing.
    virtual std::optional<NEFilterNewFlowVerdict> handleNewFlowAtOnce(const std::shared_ptr<NEFilterFlow>& flow);
    // `readBytesStartOffset` is the position of `readBytes` in the direction's stream.
    virtual NEFilterDataVerdict handleOutboundData(const std::shared_ptr<NEFilterFlow>& flow,
                                                   uint64_t readBytesStartOffset, ByteSpan readBytes);
    // The program finished sending while its outbound bytes were filtered.
    virtual NEFilterDataVerdict handleOutboundDataComplete(const std::shared_ptr<NEFilterFlow>& flow);
    virtual NEFilterDataVerdict handleInboundData(const std::shared_ptr<NEFilterFlow>& flow,
                                                  uint64_t readBytesStartOffset, ByteSpan readBytes);
    // The same verdicts on the terms of `handleNewFlowAtOnce`, where the
    // flow's packet is read; nothing sends the bytes on to the callback above
    // on a worker. The defaults answer nothing.
    virtual std::optional<NEFilterDataVerdict> handleOutboundDataAtOnce(const std::shared_ptr<NEFilterFlow>& flow,
                                                                        uint64_t readBytesStartOffset,
                                                                        ByteSpan readBytes);
    virtual std::optional<NEFilterDataVerdict> handleInboundDataAtOnce(const std::shared_ptr<NEFilterFlow>& flow,
                                                                       uint64_t readBytesStartOffset,
                                                                       ByteSpan readBytes);
    virtual void handle(const NEFilterReport& report);

    // Settles a paused flow (see `FlowHost::resumeFlow`). Without a host there
    // is nothing to settle and the call does nothing.
    void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, const NEFilterResumeVerdict& verdict);
    // Hands new filter settings to the host (see `FlowHost::apply`). Without a
    // host the handler gets an error, on a global queue.
    void apply(const NEFilterSettings& settings, NEFilterErrorHandler completionHandler);

    // Called by the host that created the provider, before `startFilter`. The
    // provider holds its host weakly: a host outlives the flows it drives.
    void attachHost(std::weak_ptr<FlowHost> host);

private:
    std::shared_ptr<FlowHost> currentHost() const;

    mutable std::mutex hostLock;
    std::weak_ptr<FlowHost> host;
};

}  // namespace platform
