#pragma once

// Names a QUIC connection from the client's first datagrams: decrypts the
// Initial packets of QUIC versions 1 and 2, gathers their CRYPTO frames and
// reads the ClientHello they carry. Keeps no state between calls; the caller
// joins later datagrams of a flow to the earlier ones and calls again.

#include <optional>
#include <string>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct QUICInitial {
    // Only this many leading bytes are examined.
    static constexpr size_t most = 16384;

    struct Reading {
        enum class Kind { hello, partial, none };
        Kind kind = Kind::none;
        std::optional<std::string> name;  // hello: the server name, lower-cased
        bool hidden = false;              // hello: an encrypted_client_hello extension was met

        static Reading hello(std::optional<std::string> name, bool hidden) {
            return {Kind::hello, std::move(name), hidden};
        }
        // An Initial packet was decrypted, but the ClientHello is not complete yet.
        static Reading partial() { return {Kind::partial, std::nullopt, false}; }
        // Not, or no longer, readable as a client's Initial flight.
        static Reading none() { return {Kind::none, std::nullopt, false}; }
        bool operator==(const Reading&) const = default;
    };

    // Reads one datagram, or several joined in the order received.
    static Reading read(platform::ByteSpan data);
};

}  // namespace fenwarden
