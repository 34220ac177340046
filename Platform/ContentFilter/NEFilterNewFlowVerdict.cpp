/*
 * Builds the one new-flow verdict that carries data, the `filterData` kind with its two
 * directions.
 */
#include "Platform/ContentFilter/NEFilterNewFlowVerdict.h"

namespace platform {

NEFilterNewFlowVerdict NEFilterNewFlowVerdict::filterDataVerdict(bool filterInbound, size_t peekInboundBytes,
                                                                 bool filterOutbound, size_t peekOutboundBytes) {
    NEFilterNewFlowVerdict verdict(Kind::filterData);
    verdict.inbound = filterInbound;
    // An unfiltered direction drops its peek size, so (false, 512, true, 1024) equals (false, 0,
    // true, 1024).
    verdict.inboundPeek = filterInbound ? peekInboundBytes : 0;
    verdict.outbound = filterOutbound;
    verdict.outboundPeek = filterOutbound ? peekOutboundBytes : 0;
    return verdict;
}

}  // namespace platform
