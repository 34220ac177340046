#pragma once

#include <functional>
#include <memory>

#include "Platform/ContentFilter/NEFilterDataProvider.h"
#include "Platform/ContentFilter/NEFilterError.h"
#include "Platform/ContentFilter/NEProviderStopReason.h"

namespace platform {

// The daemon's side of a flow host: what turns the content filter on and off.
// The host owns the provider it makes; the daemon only names how to make one.
class FlowHostControl {
public:
    using ProviderMaker = std::function<std::shared_ptr<NEFilterDataProvider>()>;

    virtual ~FlowHostControl() = default;

    // Makes a provider, attaches the host to it and starts it; `started` gets
    // the start's result once, from whichever thread the provider completes on.
    // Returns the provider, which the host keeps until `disable`.
    virtual std::shared_ptr<NEFilterDataProvider> enable(const ProviderMaker& makeProvider,
                                                        NEFilterErrorHandler started) = 0;
    // Stops the running provider and returns after its `stopFilter` completed;
    // answers false when no provider ran or its stop did not complete.
    virtual bool disable(NEProviderStopReason reason) = 0;
    // Whether the host still decides traffic; a host that runs nothing is
    // healthy. Asked on the thread that enables and disables it.
    virtual bool healthy() const { return true; }
};

}  // namespace platform
