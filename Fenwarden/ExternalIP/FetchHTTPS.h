#pragma once

// The one way the application downloads from a watched site for its checks
// (the trace page, front pages and icons): a plain GET over HTTPS with short
// time-outs, no cache and a browser's user agent, a bounded body, and
// respect for a server that asks us to slow down ("429" with "Retry-After").

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/CancelToken.h"
#include "Platform/HTTP/HTTPSession.h"

namespace fenwarden {

struct FetchResult {
    enum class Kind { data, status, failed };

    Kind kind = Kind::failed;
    // `data`: the body of a 2xx answer, cut at the fetch's cap.
    platform::Bytes body{};
    // `status`: the code of an answer from 300 to 499, except 429.
    long status = 0;

    static FetchResult data(platform::Bytes body) { return {Kind::data, std::move(body), 0}; }
    static FetchResult statusCode(long code) { return {Kind::status, {}, code}; }
    static FetchResult failed() { return {}; }
    bool operator==(const FetchResult&) const = default;
};

inline constexpr const char* fetchUserAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)";

// The session every fetch of the checks goes through: no request waits more
// than 6 s for data, none takes more than 10 s. Made on first use.
std::shared_ptr<platform::HTTPSession> fetchSession();

// Fetches `url`, which must be written "https://" and name a host; any other
// text fails without a request, and so does a host that asked to be paused
// and whose pause has not ended (the probe's request memory). A body longer
// than `maxBytes` is cut there and still counts as data; a cancelled fetch
// fails. `done` runs once, on a worker thread; `session` must outlive it.
void fetchHTTPS(platform::HTTPSession& session, const std::string& url, size_t maxBytes,
                platform::CancelToken cancel, std::function<void(FetchResult)> done);

}  // namespace fenwarden
