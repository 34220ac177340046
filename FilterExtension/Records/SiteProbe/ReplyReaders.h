#pragma once

// Readers of one raw HTTP/1.1 reply as the site probe hands it back (status
// line, headers, the empty line, the body). They keep no state and never fail:
// what cannot be read is absent. Addresses count only when public
// (`IPInfo::isPublicAddress`).

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Data/Bytes.h"

namespace fenwarden::SiteProbe {

// The status of a first line that begins with "HTTP/" (case matters).
std::optional<int> statusCode(std::string_view reply);
// The value of the first head line with this name (any case), trimmed of
// spaces and tabs; the status line is never read.
std::optional<std::string> header(std::string_view name, std::string_view reply);
// Everything after the head, with the chunked coding undone when the head
// names it; empty for a reply without an empty line. A broken chunk ends the
// decoding with what came before it.
std::string body(std::string_view reply);
// The address an IP-echo page reports: its first line, bare or quoted, or an
// IPv4 address after "Current IP Address:".
std::optional<std::string> echoAddress(std::string_view body);
// The address of the first public "ip=" line of a trace page.
std::optional<std::string> traceAddress(std::string_view body);

// Whether the bytes received so far already hold a whole reply, judged by its
// Content-Length or, without one, by the end of a chunked body.
bool isComplete(platform::ByteSpan received);

}  // namespace fenwarden::SiteProbe
