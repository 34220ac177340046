#pragma once

// The application's own trace of a watched site: the site's trace page tells
// the address it sees us come from. Hosts without such a page are not asked
// again for a day (the probe's request memory).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "Platform/HTTP/HTTPSession.h"

namespace fenwarden {

// The part of a trace page that is read.
inline constexpr size_t traceCap = 8192;
// How long a host whose trace page gave no address is left alone.
inline constexpr double noTraceRetry = 86400;

// Asks "https://<host>/cdn-cgi/trace" for the public "ip=" address. A definite
// answer without one (a 3xx or 4xx status, a page without a public address)
// marks the host; a failed fetch marks nothing; an address clears the mark.
// `done` runs once, on a worker thread; `session` must outlive it.
void traceSite(platform::HTTPSession& session, const std::string& host,
               std::function<void(std::optional<std::string> address)> done);

}  // namespace fenwarden
