#pragma once

#include <optional>

#include "Platform/Data/Bytes.h"
#include "Platform/ContentFilter/NETrafficDirection.h"
#include "Platform/Data/UUID.h"

namespace platform {

// A flow the system hands to the content filter. Flows are shared objects
// (`std::shared_ptr`): the filter may keep one to resume it later, and the
// same object comes back in every callback of that flow. Their facts never
// change once the filter has seen the flow, so they are read without a lock
// from any thread: a host that learns the process token only after making
// the flow sets it before the first callback.
//
// Flows that are not socket flows (an `NEFilterSocketFlow`) carry no endpoints;
// the filter tells them apart with `dynamic_cast`.
class NEFilterFlow {
public:
    NEFilterFlow(UUID identifier, std::optional<Bytes> sourceAppAuditToken,
                 std::optional<Bytes> sourceProcessAuditToken, NETrafficDirection direction)
        : identifierValue(identifier),
          appToken(std::move(sourceAppAuditToken)),
          processToken(std::move(sourceProcessAuditToken)),
          directionValue(direction) {}
    virtual ~NEFilterFlow() = default;
    NEFilterFlow(const NEFilterFlow&) = delete;
    NEFilterFlow& operator=(const NEFilterFlow&) = delete;

    const UUID& identifier() const { return identifierValue; }
    // The program the flow is for: differs from the process token when a
    // service opens the socket on behalf of another program (see `AuditToken`).
    const std::optional<Bytes>& sourceAppAuditToken() const { return appToken; }
    // The process that opened the socket.
    const std::optional<Bytes>& sourceProcessAuditToken() const { return processToken; }
    NETrafficDirection direction() const { return directionValue; }

    // For the host that made the flow, before any callback hands it on.
    void setSourceProcessAuditToken(Bytes token) { processToken = std::move(token); }

private:
    UUID identifierValue;
    std::optional<Bytes> appToken;
    std::optional<Bytes> processToken;
    NETrafficDirection directionValue;
};

}  // namespace platform
