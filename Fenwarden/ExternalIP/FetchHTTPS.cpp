#include "Fenwarden/ExternalIP/FetchHTTPS.h"

#include <algorithm>
#include <optional>

#include "FilterExtension/Records/SiteProbe/RequestMemory.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/HTTP/URLParts.h"
#include "Platform/Time/Clock.h"

namespace fenwarden {

namespace {

constexpr long tooManyRequests = 429;

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The host of a text written "https://…" exactly; the scheme is compared as
// written, so "HTTPS://" is refused like any other scheme.
std::optional<std::string> httpsHost(const std::string& url) {
    if (!url.starts_with("https:")) return std::nullopt;
    auto parts = platform::parseURL(url);
    if (!parts || parts->scheme != "https") return std::nullopt;
    return parts->host;
}

// What one transfer collects on its thread; read by the completion once the
// transfer has ended.
struct Received {
    long status = 0;
    std::optional<std::string> retryAfter;
    platform::Bytes body;
    bool capped = false;
};

void answer(const std::function<void(FetchResult)>& done, FetchResult result) {
    platform::DispatchQueue::global().async([done, result = std::move(result)] { done(result); });
}

platform::HTTPStream streamInto(const std::shared_ptr<Received>& received, size_t maxBytes,
                                const platform::CancelToken& cancel) {
    platform::HTTPStream stream;
    // Only a success's body is wanted; the rest of a transfer is left unread.
    stream.response = [received, cancel](const platform::HTTPResponse& response) {
        received->status = response.status;
        received->retryAfter = response.retryAfter;
        return isSuccess(response.status) && !cancel.isCancelled();
    };
    stream.data = [received, maxBytes, cancel](platform::ByteSpan piece) {
        if (cancel.isCancelled()) return false;
        const size_t room = maxBytes - received->body.size();
        received->body.insert(received->body.end(), piece.begin(), piece.begin() + std::min(room, piece.size()));
        if (received->body.size() < maxBytes) return true;
        received->capped = true;
        return false;
    };
    return stream;
}

// A transfer that we stopped ourselves ended well: at the cap, or at the head
// of an answer whose body nobody needs. Any other error broke it.
bool endedWell(const std::optional<platform::HTTPError>& error, const Received& received) {
    return !error || received.capped || !isSuccess(received.status);
}

void conclude(const std::string& host, const std::shared_ptr<Received>& received,
              const std::optional<platform::HTTPError>& error, const platform::CancelToken& cancel,
              const std::function<void(FetchResult)>& done) {
    const long status = received->status;
    if (cancel.isCancelled() || status == 0 || !endedWell(error, *received)) return answer(done, FetchResult::failed());
    if (isSuccess(status)) return answer(done, FetchResult::data(std::move(received->body)));
    if (status == tooManyRequests) {
        // Answered once the pause is in place, so the caller's next fetch finds it.
        Requests::shared().withMemory([host, hint = received->retryAfter, done](RequestMemory& memory) {
            memory.pause(host, hint, platform::now());
            answer(done, FetchResult::failed());
        });
        return;
    }
    if (status >= 300 && status <= 499) return answer(done, FetchResult::statusCode(status));
    answer(done, FetchResult::failed());
}

}  // namespace

std::shared_ptr<platform::HTTPSession> fetchSession() {
    static const std::shared_ptr<platform::HTTPSession> shared = [] {
        platform::HTTPSession::Configuration configuration;
        configuration.idleTimeout = 6;
        configuration.resourceTimeout = 10;
        return platform::HTTPSession::ephemeral(configuration);
    }();
    return shared;
}

void fetchHTTPS(platform::HTTPSession& session, const std::string& url, size_t maxBytes,
                platform::CancelToken cancel, std::function<void(FetchResult)> done) {
    auto host = httpsHost(url);
    if (!host) return answer(done, FetchResult::failed());
    Requests::shared().withMemory([&session, url, host = *host, maxBytes, cancel = std::move(cancel),
                                   done = std::move(done)](RequestMemory& memory) {
        if (cancel.isCancelled() || memory.isPaused(host, platform::now())) return answer(done, FetchResult::failed());
        auto received = std::make_shared<Received>();
        platform::HTTPRequest request{url, {{"User-Agent", fetchUserAgent}, {"Cache-Control", "no-cache"}}};
        session.get(std::move(request), streamInto(received, maxBytes, cancel), platform::DispatchQueue::global(),
                    [host, received, cancel, done](std::optional<platform::HTTPError> error) {
                        conclude(host, received, error, cancel, done);
                    });
    });
}

}  // namespace fenwarden
