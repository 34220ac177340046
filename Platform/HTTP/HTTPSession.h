#pragma once

// The application's HTTPS client: ephemeral sessions (no cookies, cache,
// credentials or other files), https only, bodies streamed to the caller.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace platform {

struct HTTPRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The final response's head, after any redirects.
struct HTTPResponse {
    explicit HTTPResponse(long status = 0, std::optional<uint64_t> expectedLength = std::nullopt,
                          std::optional<std::string> retryAfter = std::nullopt)
        : status(status), expectedLength(expectedLength), retryAfter(std::move(retryAfter)) {}

    long status = 0;
    std::optional<uint64_t> expectedLength;  // as announced
    std::optional<std::string> retryAfter;   // the "Retry-After" text, trimmed
    bool operator==(const HTTPResponse&) const = default;
};

// A transfer that failed: no connection, a refused certificate or scheme, a
// time-out, too many redirects, or a handler that stopped it.
struct HTTPError {
    // Only the first two tell that no network path exists.
    enum class Kind {
        cannotFindHost,  // the host name did not resolve
        notConnected,    // no route to the host's network
        other,
    };

    std::string message;
    Kind kind = Kind::other;
    long code = 0;  // libcurl's code; 0 when the failure was not libcurl's

    bool offline() const { return kind == Kind::cannotFindHost || kind == Kind::notConnected; }
    // The kind of a libcurl failure whose socket failed with `socketError`.
    static Kind kindOf(long curlCode, int socketError);
    bool operator==(const HTTPError&) const = default;
};

// What the caller is told while a transfer runs, on the transfer's thread.
// Either handler stops the transfer by answering false.
struct HTTPStream {
    std::function<bool(const HTTPResponse&)> response;
    std::function<bool(ByteSpan piece)> data;
};

class HTTPSession {
public:
    struct Configuration {
        double idleTimeout = 20;      // seconds without any data
        double resourceTimeout = 60;  // seconds for the whole transfer
        long maxRedirects = 10;
        // Seconds to connect; libcurl's own limit when none.
        std::optional<double> connectTimeout;
        // Replaces the system's certificate store; only tests set it.
        std::optional<std::filesystem::path> authorityFileForTest;
        bool operator==(const Configuration&) const = default;
    };
    using Completion = std::function<void(std::optional<HTTPError> error)>;

    virtual ~HTTPSession() = default;

    virtual const Configuration& configuration() const = 0;
    // Runs a GET on the global pool; `completion` runs on `completionQueue`
    // once the body has ended, the transfer failed or a handler stopped it.
    virtual void get(HTTPRequest request, HTTPStream stream, DispatchQueue completionQueue, Completion completion) = 0;

    // The final response's head, or why there is none.
    using PostCompletion = std::function<void(std::optional<HTTPResponse> response, std::optional<HTTPError> error)>;
    // Runs a POST of `body` on the global pool; the response's body is not
    // read, the transfer ends with its head. `completion` runs on
    // `completionQueue` with the response, or with the error and no response.
    virtual void post(HTTPRequest request, std::string body, DispatchQueue completionQueue,
                      PostCompletion completion) = 0;

    // A session over libcurl.
    static std::shared_ptr<HTTPSession> ephemeral();
    static std::shared_ptr<HTTPSession> ephemeral(Configuration configuration);
};

}  // namespace platform
