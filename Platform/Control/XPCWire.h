#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/Data/Bytes.h"
#include "Platform/Control/XPCValue.h"

namespace platform::detail {

// Frames of the control connections: a 4-byte big-endian length, then that
// many bytes of a UTF-8 JSON object.
constexpr size_t maximumFrameLength = size_t(64) << 20;

// The frame of one message. Values are JSON values; a non-finite number is
// {"number":"inf"|"-inf"|"nan"} and data is {"data":"<base64>"}.
Bytes encodeFrame(const nlohmann::json& message);
nlohmann::json encodeValues(const XPCValues& values);
// Values of exactly the given kinds; empty when the JSON is not an array of
// such values.
std::optional<XPCValues> decodeValues(const nlohmann::json& array, const std::vector<XPCKind>& kinds);

// Cuts a byte stream into frames.
class FrameReader {
public:
    enum class Status { more, oversize };

    // Takes the next bytes and appends the frames they complete to `frames`.
    // Once it answered `oversize` the stream is broken and it takes no more.
    Status take(ByteSpan bytes, std::vector<Bytes>& frames);

private:
    Bytes pending;  // the start of the next frame
    bool broken = false;
};

}  // namespace platform::detail
