#pragma once

// The control connections' reading of peer bytes: frames cut from a stream,
// then each frame's values read by the kinds a method declares. The libFuzzer
// target aborts when a check fails; the seed replay test expects every check
// to hold.

#include <cmath>
#include <vector>

#include "Platform/Control/XPCWire.h"
#include "Platform/Data/JSON.h"

namespace controlfuzz {

using platform::ByteSpan;
using platform::XPCKind;
using platform::XPCValues;

// NaN never equals itself; every other value must come back as it was.
inline bool sameValues(const XPCValues& left, const XPCValues& right) {
    if (left.size() != right.size()) return false;
    for (size_t index = 0; index < left.size(); ++index) {
        const auto* a = std::get_if<double>(&left[index]);
        const auto* b = std::get_if<double>(&right[index]);
        if (a && b && std::isnan(*a) && std::isnan(*b)) continue;
        if (left[index] != right[index]) return false;
    }
    return true;
}

inline bool fuzzControlFrames(ByteSpan data) {
    static const std::vector<std::vector<XPCKind>> signatures = {
        {},
        {XPCKind::data},
        {XPCKind::text, XPCKind::number},
        {XPCKind::flag, XPCKind::integer, XPCKind::text, XPCKind::data},
    };
    platform::detail::FrameReader reader(platform::detail::maximumRequestLength);
    std::vector<platform::Bytes> frames;
    // Two pieces, so frames that straddle a read are cut too.
    const size_t half = data.size() / 2;
    const bool whole = reader.take(data.first(half), frames) == platform::detail::FrameReader::Status::more &&
                       reader.take(data.subspan(half), frames) == platform::detail::FrameReader::Status::more;
    size_t framed = 0;
    for (const auto& frame : frames) {
        if (frame.size() > platform::detail::maximumRequestLength) return false;
        framed += 4 + frame.size();
        auto message = platform::parseJSON(platform::asText(frame), platform::detail::frameJSONLimits);
        const auto* arguments = message ? platform::member(*message, "args") : nullptr;
        if (!arguments) continue;
        for (const auto& kinds : signatures) {
            auto values = platform::detail::decodeValues(*arguments, kinds);
            if (!values) continue;
            if (!platform::matchesKinds(*values, kinds)) return false;
            auto again = platform::detail::decodeValues(platform::detail::encodeValues(*values), kinds);
            if (!again || !sameValues(*values, *again)) return false;
        }
    }
    return framed <= data.size() && (whole || framed < data.size());
}

}  // namespace controlfuzz
