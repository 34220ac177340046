#pragma once

#include <memory>

#include "Platform/ContentFilter/NEFilterError.h"
#include "Platform/ContentFilter/NEFilterFlow.h"
#include "Platform/ContentFilter/NEFilterResumeVerdict.h"
#include "Platform/ContentFilter/NEFilterSettings.h"

namespace platform {

// The operating system as the content filter sees it: the side that creates the
// provider, hands it flows, their bytes and their reports, and takes its calls
// back. A host attaches itself to each provider it creates
// (`NEFilterDataProvider::attachHost`); the provider reaches it only through
// these operations. `NetfilterFlowHost` drives providers from the system's
// packet path; in tests, `FakeFlowHost` of the tests' support library does.
//
// Both operations may be called from any thread and never call back into the
// provider before they return.
class FlowHost {
public:
    virtual ~FlowHost() = default;

    // Settles a flow the provider paused, with a verdict of the kind that
    // paused it. A flow that closed meanwhile is left alone.
    virtual void resumeFlow(const std::shared_ptr<NEFilterFlow>& flow, const NEFilterResumeVerdict& verdict) = 0;

    // Replaces the filter settings. The handler runs once, later, on a thread
    // of the host, with nothing on success or the error of a refusal; the
    // settings in force stay unchanged after a refusal.
    virtual void apply(const NEFilterSettings& settings, NEFilterErrorHandler completionHandler) = 0;
};

}  // namespace platform
