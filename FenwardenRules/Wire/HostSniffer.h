#pragma once

// Names a connection by its first outbound bytes: the server name of a TLS
// ClientHello or the Host header of an HTTP/1.x request head.

#include <optional>
#include <string>

#include "Platform/Data/Bytes.h"

namespace fenwarden::HostSniffer {

// Only this many leading bytes are examined by any operation.
inline constexpr size_t examinedBytes = 16384;

// The TLS server name when the bytes start with a handshake record, else
// the HTTP Host; lower-cased. Neither falls back to the other.
std::optional<std::string> host(platform::ByteSpan data);
// Whether the bytes are an unfinished TLS hello or HTTP request head that
// more bytes may complete.
bool needsMore(platform::ByteSpan data);
// Whether the ClientHello carries an encrypted_client_hello extension, so
// its visible name is only the outer one.
bool hidesName(platform::ByteSpan data);

}  // namespace fenwarden::HostSniffer
