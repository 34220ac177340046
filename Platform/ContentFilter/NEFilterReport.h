#pragma once

#include <cstdint>
#include <memory>

#include "Platform/ContentFilter/NEFilterAction.h"
#include "Platform/ContentFilter/NEFilterFlow.h"

namespace platform {

enum class NEFilterReportEvent { newFlow, dataDecision, flowClosed, statistics };

// A traffic report of a flow whose verdict asked for reports (`shouldReport`).
// The byte counts are the bytes of the flow that went on so far, each way.
struct NEFilterReport {
    std::shared_ptr<NEFilterFlow> flow;  // may be absent
    NEFilterAction action = NEFilterAction::invalid;
    NEFilterReportEvent event = NEFilterReportEvent::newFlow;
    uint64_t bytesInboundCount = 0;
    uint64_t bytesOutboundCount = 0;
};

}  // namespace platform
