#pragma once

// Boundaries of HTTP/1.x requests in a client's byte stream: where a head ends,
// how its body is framed, and how far each chunk of a chunked body reaches.
// Pure functions of the bytes given; the caller keeps the stream and calls
// again with more bytes on `more`.

#include <cstdint>
#include <optional>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct HTTPFraming {
    // Only this many leading bytes are examined by either reader.
    static constexpr size_t most = 65536;

    struct Body {
        enum class Kind { length, chunked };
        Kind kind = Kind::length;
        int64_t length = 0;  // octets of a length-framed body

        static Body ofLength(int64_t octets) { return {Kind::length, octets}; }
        static Body chunked() { return {Kind::chunked, 0}; }
        bool operator==(const Body&) const = default;
    };

    // One chunk-size line read: how many octets of the stream the chunk takes.
    struct Chunk {
        enum class Kind { chunk, last, more, unreadable };
        Kind kind = Kind::unreadable;
        int64_t octets = 0;  // chunk: size line through the data's CR LF; last: through the final empty line

        static Chunk chunk(int64_t octets) { return {Kind::chunk, octets}; }
        static Chunk last(int64_t octets) { return {Kind::last, octets}; }
        static Chunk more() { return {Kind::more, 0}; }
        static Chunk unreadable() { return {Kind::unreadable, 0}; }
        bool operator==(const Chunk&) const = default;
    };

    enum class Kind { request, more, unreadable };
    Kind kind = Kind::unreadable;
    // For `request`: the head's length including its final empty line.
    int64_t headers = 0;
    Body body;
    bool upgrade = false;

    static HTTPFraming request(int64_t headers, Body body, bool upgrade) {
        return {Kind::request, headers, body, upgrade};
    }
    static HTTPFraming more() { return {Kind::more, 0, {}, false}; }
    static HTTPFraming unreadable() { return {Kind::unreadable, 0, {}, false}; }
    bool operator==(const HTTPFraming&) const = default;

    // Reads the head of the request that starts at the first byte.
    static HTTPFraming request(platform::ByteSpan data);
    // Reads the chunk whose size line starts at the first byte.
    static Chunk chunk(platform::ByteSpan data);
    // Position right after the first CR LF CR LF.
    static std::optional<size_t> headEnd(platform::ByteSpan data);
};

}  // namespace fenwarden
