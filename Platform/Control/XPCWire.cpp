/*
 * Turns value lists into JSON arrays and messages into length-prefixed frames, and does the
 * reverse for received data. Encoding takes the kind from the value itself; decoding takes it from
 * the caller's list and refuses the whole array if one value does not fit. FrameReader only cuts
 * the stream: it keeps an unfinished frame between calls and does not look at the JSON inside.
 */
#include "Platform/Control/XPCWire.h"

#include <cmath>
#include <limits>

#include "Platform/Data/JSON.h"

namespace platform::detail {

namespace {

nlohmann::json encodeNumber(double number) {
    // JSON has no literal for NaN or the infinities, so they travel as a named text in an object.
    if (std::isnan(number)) return {{"number", "nan"}};
    if (std::isinf(number)) return {{"number", number > 0 ? "inf" : "-inf"}};
    return number;
}

std::optional<double> decodeNumber(const nlohmann::json& value) {
    if (value.is_number()) return value.get<double>();
    // The size check refuses objects with further members beside "number".
    auto text = value.is_object() && value.size() == 1 ? readRequired<std::string>(value, "number") : std::nullopt;
    if (!text) return std::nullopt;
    if (*text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (*text == "inf") return std::numeric_limits<double>::infinity();
    if (*text == "-inf") return -std::numeric_limits<double>::infinity();
    return std::nullopt;
}

std::optional<Bytes> decodeData(const nlohmann::json& value) {
    auto text = value.is_object() && value.size() == 1 ? readRequired<std::string>(value, "data") : std::nullopt;
    return text ? base64Decode(*text) : std::nullopt;
}

// The JSON alone does not settle the kind: 3 is read as 3.0 where a number is declared. So the
// declared kind picks the reader.
std::optional<XPCValue> decodeValue(const nlohmann::json& value, XPCKind kind) {
    switch (kind) {
        case XPCKind::flag:
            if (auto flag = readValue<bool>(value)) return XPCValue(*flag);
            break;
        case XPCKind::integer:
            if (auto integer = readValue<int64_t>(value)) return XPCValue(*integer);
            break;
        case XPCKind::number:
            if (auto number = decodeNumber(value)) return XPCValue(*number);
            break;
        case XPCKind::text:
            if (auto text = readValue<std::string>(value)) return XPCValue(std::move(*text));
            break;
        case XPCKind::data:
            if (auto data = decodeData(value)) return XPCValue(std::move(*data));
            break;
    }
    return std::nullopt;
}

nlohmann::json encodeValue(const XPCValue& value) {
    switch (kindOf(value)) {
        case XPCKind::flag: return std::get<bool>(value);
        case XPCKind::integer: return std::get<int64_t>(value);
        case XPCKind::number: return encodeNumber(std::get<double>(value));
        case XPCKind::text: return std::get<std::string>(value);
        case XPCKind::data: return {{"data", base64Encode(std::get<Bytes>(value))}};
    }
    return nullptr;
}

}  // namespace

Bytes encodeFrame(const nlohmann::json& message) {
    auto text = compactJSON(message);
    Bytes frame;
    frame.reserve(4 + text.size());
    // The length counts the text only, not itself: 5 bytes of text make a 9-byte frame that starts
    // 00 00 00 05.
    appendBigEndian32(frame, uint32_t(text.size()));
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

nlohmann::json encodeValues(const XPCValues& values) {
    auto array = nlohmann::json::array();
    for (const auto& value : values) array.push_back(encodeValue(value));
    return array;
}

std::optional<XPCValues> decodeValues(const nlohmann::json& array, const std::vector<XPCKind>& kinds) {
    if (!array.is_array() || array.size() != kinds.size()) return std::nullopt;
    XPCValues values;
    values.reserve(kinds.size());
    for (size_t index = 0; index < kinds.size(); ++index) {
        auto value = decodeValue(array[index], kinds[index]);
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
    }
    return values;
}

FrameReader::Status FrameReader::take(ByteSpan bytes, std::vector<Bytes>& frames) {
    if (broken) return Status::oversize;
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    // `at` counts the bytes already cut off the front of `pending`. With two 2-byte frames waiting
    // (12 bytes), it goes 0, 6, 12.
    size_t at = 0;
    while (pending.size() - at >= 4) {
        size_t length = readBigEndian32(pending.data() + at);
        // Judged from the header alone, before the body has arrived. Frames cut earlier in this
        // call stay in `frames`.
        if (length > maximumLength) {
            broken = true;
            // Swapping with a temporary frees the memory, which clear() would keep.
            Bytes().swap(pending);
            return Status::oversize;
        }
        if (pending.size() - at - 4 < length) break;
        if (at == 0 && pending.size() == 4 + length) {
            // A long frame that arrived alone is handed on, not copied.
            pending.erase(pending.begin(), pending.begin() + 4);
            frames.push_back(std::move(pending));
            // A moved-from vector has no specified content, and the next call appends to this one.
            pending = Bytes();
            return Status::more;
        }
        frames.emplace_back(pending.begin() + ptrdiff_t(at + 4), pending.begin() + ptrdiff_t(at + 4 + length));
        at += 4 + length;
    }
    // Removed once after the loop, so many small frames in one read do not each shift the rest.
    pending.erase(pending.begin(), pending.begin() + ptrdiff_t(at));
    return Status::more;
}

}  // namespace platform::detail
