#pragma once

// The TLS ClientHello facts the filter names connections by: the server_name
// host name and whether an encrypted_client_hello extension hides the real one.

#include <optional>
#include <string>

#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct ClientHello {
    std::optional<std::string> serverName;  // lower-cased
    // An encrypted_client_hello extension was met: serverName is the outer, public name.
    bool hidden = false;

    bool operator==(const ClientHello&) const = default;

    // The handshake message gathered from the first handshake records of a stream.
    struct Assembly {
        platform::Bytes joined;    // fragments of several records, when the message spans them
        platform::ByteSpan whole;  // the examined bytes themselves, when one record holds the message
        size_t start = 0;          // where the handshake message begins
        bool incomplete = false;   // more bytes may complete the message

        platform::ByteSpan handshake() const { return joined.empty() ? whole : platform::ByteSpan(joined); }
    };

    // Gathers the handshake message from the examined bytes; empty when they do
    // not begin with a handshake record.
    static std::optional<Assembly> assemble(platform::ByteSpan examined);

    // Reads the ClientHello at the start of the examined bytes (one or more TLS
    // handshake records); empty when they are not a readable ClientHello.
    static std::optional<ClientHello> read(platform::ByteSpan examined);
};

}  // namespace fenwarden
