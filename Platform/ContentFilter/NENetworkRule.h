#pragma once

#include <cstddef>
#include <optional>

#include "Platform/ContentFilter/NETrafficDirection.h"
#include "Platform/ContentFilter/NWHostEndpoint.h"

namespace platform {

enum class NENetworkRuleProtocol { any = 0, TCP = 1, UDP = 2 };

// Which flows a filter rule matches: the remote network (address, prefix
// length, port text, "0" for any port), optionally the local network, the
// protocol and the direction. Without a local network the local prefix is 0.
struct NENetworkRule {
    NWHostEndpoint remoteNetwork;
    size_t remotePrefix = 0;
    std::optional<NWHostEndpoint> localNetwork;
    size_t localPrefix = 0;
    NENetworkRuleProtocol protocol = NENetworkRuleProtocol::any;
    NETrafficDirection direction = NETrafficDirection::any;

    bool operator==(const NENetworkRule&) const = default;
};

}  // namespace platform
