#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Data/Bytes.h"
#include "Platform/Data/JSON.h"
#include "Platform/Control/XPCValue.h"

namespace platform::detail {

// Frames of the control connections: a 4-byte big-endian length, then that
// many bytes of a UTF-8 JSON object.
//
// The longest request is "setConfiguration:reply:", whose lists travel
// inside it as base64: with one subscription at the application's 8 MB
// download limit its frame is 10.8 MiB, with two (the list and "Always
// Blocked") 21.5 MiB. A request frame may be 32 MiB; a peer that announces
// more is closed before the daemon holds its bytes.
constexpr size_t maximumRequestLength = size_t(32) << 20;
// Replies come from the daemon the client checked, and statistics are long.
constexpr size_t maximumReplyLength = size_t(64) << 20;
// A message is an object of an id, a selector and a few values (data travels
// as one base64 text), so a frame holds few JSON elements.
inline constexpr JSONLimits frameJSONLimits{8, 256};

// The frame of one message. Values are JSON values; a non-finite number is
// {"number":"inf"|"-inf"|"nan"} and data is {"data":"<base64>"}.
Bytes encodeFrame(const nlohmann::json& message);
nlohmann::json encodeValues(const XPCValues& values);
// Values of exactly the given kinds; empty when the JSON is not an array of
// such values.
std::optional<XPCValues> decodeValues(const nlohmann::json& array, const std::vector<XPCKind>& kinds);

// Cuts a byte stream into frames of at most `maximumLength` bytes.
class FrameReader {
public:
    enum class Status { more, oversize };

    explicit FrameReader(size_t maximumLength) : maximumLength(maximumLength) {}

    // Takes the next bytes and appends the frames they complete to `frames`.
    // Once it answered `oversize` the stream is broken and it takes no more.
    Status take(ByteSpan bytes, std::vector<Bytes>& frames);

private:
    size_t maximumLength;
    Bytes pending;  // the start of the next frame
    bool broken = false;
};

}  // namespace platform::detail
