#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "Platform/AppProxy/NEAppProxyFlow.h"
#include "Platform/ContentFilter/NEProviderStopReason.h"

namespace platform {

// A DNS proxy: the system starts it, hands it every DNS flow of the
// programs on the machine until it stops it.
class NEDNSProxyProvider {
public:
    using Completion = std::function<void(std::optional<int> error)>;

    virtual ~NEDNSProxyProvider() = default;

    virtual void startProxy(Completion completion) = 0;
    virtual void stopProxy(NEProviderStopReason reason, std::function<void()> completion) = 0;
    // True when the provider takes the flow; a declined flow goes its own way.
    virtual bool handleNewFlow(std::shared_ptr<NEAppProxyFlow> flow) = 0;
};

}  // namespace platform
