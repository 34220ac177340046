#include "Platform/HTTP/HTTPSession.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace platform {

namespace {

const HTTPError stoppedError{"Stopped by the receiver"};

HTTPError failure(std::string message, long code, int socketError) {
    return HTTPError{std::move(message), HTTPError::kindOf(code, socketError), code};
}

void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool startsWithWord(std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t index = 0; index < name.size(); ++index) {
        if (std::tolower(static_cast<unsigned char>(line[index])) != name[index]) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

template <typename Number>
std::optional<Number> readNumber(std::string_view text) {
    Number value{};
    auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// One transfer on one easy handle; the head of each response is read as its
// lines arrive, so the final one is known before any of its body.
class Transfer {
public:
    Transfer(const HTTPSession::Configuration& configuration, const HTTPRequest& request, HTTPStream stream,
             const std::string* body = nullptr)
        : stream(std::move(stream)), handle(curl_easy_init()) {
        configure(configuration, request);
        if (body) configurePost(*body);
    }
    ~Transfer() {
        curl_easy_cleanup(handle);
        curl_slist_free_all(headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::optional<HTTPError> perform() {
        if (!handle) return HTTPError{"The transfer could not be set up"};
        CURLcode code = curl_easy_perform(handle);
        if (stopped) return stoppedError;
        if (code != CURLE_OK) {
            long socketError = 0;
            curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &socketError);
            return failure(message[0] ? std::string(message) : curl_easy_strerror(code), code, int(socketError));
        }
        // A transfer whose head never ended its lines (HTTP/0.9 is refused,
        // so this is an empty head) still tells its status.
        if (!delivered && !deliverResponse()) return stoppedError;
        return std::nullopt;
    }

private:
    void configure(const HTTPSession::Configuration& configuration, const HTTPRequest& request) {
        if (!handle) return;
        for (const auto& [name, value] : request.headers) {
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
        curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        // Other schemes fail before anything is sent, in redirects too.
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(handle, CURLOPT_MAXREDIRS, configuration.maxRedirects);
        curl_easy_setopt(handle, CURLOPT_NETRC, long(CURL_NETRC_IGNORED));
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, long(configuration.idleTimeout));
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, long(configuration.resourceTimeout * 1000));
        if (configuration.connectTimeout) {
            curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(*configuration.connectTimeout * 1000));
        }
        if (configuration.authorityFileForTest) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, configuration.authorityFileForTest->c_str());
            curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::headerLine);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::bodyPiece);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    }

    // The body is sent whole, without waiting for a "100 Continue".
    void configurePost(const std::string& body) {
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    }

    static size_t headerLine(char* bytes, size_t, size_t count, void* context) {
        auto* transfer = static_cast<Transfer*>(context);
        return transfer->readHeaderLine(std::string_view(bytes, count)) ? count : 0;
    }

    static size_t bodyPiece(char* bytes, size_t, size_t count, void* context) {
        auto* transfer = static_cast<Transfer*>(context);
        return transfer->takePiece(ByteSpan(reinterpret_cast<const uint8_t*>(bytes), count)) ? count : 0;
    }

    bool readHeaderLine(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            head = Head{};
            auto afterVersion = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
            head.status = readNumber<long>(trimmed(afterVersion.substr(0, 3))).value_or(0);
        } else if (startsWithWord(line, "location")) {
            head.redirects = true;
        } else if (startsWithWord(line, "content-length")) {
            head.length = readNumber<uint64_t>(trimmed(line.substr(sizeof("content-length"))));
        } else if (startsWithWord(line, "retry-after")) {
            head.retryAfter = std::string(trimmed(line.substr(sizeof("retry-after"))));
        } else if (trimmed(line).empty()) {
            return endOfHead();
        }
        return true;
    }

    // Interim answers and redirects that are followed are not the response.
    bool endOfHead() {
        bool interim = head.status >= 100 && head.status < 200;
        bool followed = head.status >= 300 && head.status < 400 && head.redirects;
        if (interim || followed || delivered) return true;
        return deliver(HTTPResponse{head.status, head.length, head.retryAfter});
    }

    bool deliverResponse() {
        long status = 0;
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        return deliver(
            HTTPResponse{status, length >= 0 ? std::optional<uint64_t>(length) : std::nullopt, head.retryAfter});
    }

    bool deliver(const HTTPResponse& response) {
        delivered = true;
        if (!stream.response(response)) stopped = true;
        return !stopped;
    }

    bool takePiece(ByteSpan piece) {
        if (!delivered && !deliverResponse()) return false;
        if (!stream.data(piece)) stopped = true;
        return !stopped;
    }

    struct Head {
        long status = 0;
        bool redirects = false;
        std::optional<uint64_t> length;
        std::optional<std::string> retryAfter;
    };

    HTTPStream stream;
    CURL* handle;
    curl_slist* headers = nullptr;
    char message[CURL_ERROR_SIZE] = {};
    Head head;
    bool delivered = false;
    bool stopped = false;
};

class CurlSession final : public HTTPSession {
public:
    explicit CurlSession(Configuration configuration) : config(std::move(configuration)) { initializeCurlOnce(); }

    const Configuration& configuration() const override { return config; }

    void get(HTTPRequest request, HTTPStream stream, DispatchQueue completionQueue, Completion completion) override {
        DispatchQueue::global().async([config = config, request = std::move(request), stream = std::move(stream),
                                       queue = std::move(completionQueue), completion = std::move(completion)] {
            Transfer transfer(config, request, stream);
            auto error = transfer.perform();
            queue.async([completion, error] { completion(error); });
        });
    }

    void post(HTTPRequest request, std::string body, DispatchQueue completionQueue,
              PostCompletion completion) override {
        DispatchQueue::global().async([config = config, request = std::move(request), body = std::move(body),
                                       queue = std::move(completionQueue), completion = std::move(completion)] {
            // The head is all the caller gets, so the transfer stops there.
            auto response = std::make_shared<std::optional<HTTPResponse>>();
            HTTPStream stream{
                .response = [response](const HTTPResponse& head) {
                    *response = head;
                    return false;
                },
                .data = [](ByteSpan) { return false; },
            };
            Transfer transfer(config, request, stream, &body);
            auto error = transfer.perform();
            if (*response) error.reset();
            queue.async([completion, response, error] { completion(*response, error); });
        });
    }

private:
    Configuration config;
};

}  // namespace

HTTPError::Kind HTTPError::kindOf(long curlCode, int socketError) {
    switch (curlCode) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return Kind::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return socketError == ENETUNREACH ? Kind::notConnected : Kind::other;
    default:
        return Kind::other;
    }
}

std::shared_ptr<HTTPSession> HTTPSession::ephemeral() { return ephemeral(Configuration{}); }

std::shared_ptr<HTTPSession> HTTPSession::ephemeral(Configuration configuration) {
    return std::make_shared<CurlSession>(std::move(configuration));
}

}  // namespace platform
