#pragma once

#include <cstddef>

#include "Platform/ContentFilter/NEFilterVerdict.h"

namespace platform {

// The answer to a new flow: let it go unwatched, close it, hold it until the
// provider resumes it (`resumeFlow`), or hand its data to the data callbacks.
// Made only by the four factories, so every value is one of them.
class NEFilterNewFlowVerdict : public NEFilterVerdict {
public:
    enum class Kind { allow, drop, pause, filterData };

    static NEFilterNewFlowVerdict allow() { return NEFilterNewFlowVerdict(Kind::allow); }
    static NEFilterNewFlowVerdict drop() { return NEFilterNewFlowVerdict(Kind::drop); }
    static NEFilterNewFlowVerdict pause() { return NEFilterNewFlowVerdict(Kind::pause); }
    // A direction that is not filtered passes unseen; a filtered one shows the
    // provider its first `peek…Bytes` bytes (fewer when fewer were sent) through
    // `handleOutboundData` / `handleInboundData`.
    static NEFilterNewFlowVerdict filterDataVerdict(bool filterInbound, size_t peekInboundBytes,
                                                    bool filterOutbound, size_t peekOutboundBytes);

    Kind kind() const { return verdictKind; }
    bool filterInbound() const { return inbound; }
    size_t peekInboundBytes() const { return inboundPeek; }
    bool filterOutbound() const { return outbound; }
    size_t peekOutboundBytes() const { return outboundPeek; }

    bool operator==(const NEFilterNewFlowVerdict&) const = default;

private:
    explicit NEFilterNewFlowVerdict(Kind kind) : verdictKind(kind) {}

    Kind verdictKind;
    bool inbound = false;
    size_t inboundPeek = 0;
    bool outbound = false;
    size_t outboundPeek = 0;
};

}  // namespace platform
