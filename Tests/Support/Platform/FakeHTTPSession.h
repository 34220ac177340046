#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/HTTP/HTTPSession.h"

namespace platform {

// For tests: answers each request with a scripted response, body pieces and
// error, on the global pool like the real session. A transfer that is held
// waits until `release` is called, so a test can act while it is under way.
class FakeHTTPSession final : public HTTPSession {
public:
    struct Script {
        Script(std::optional<HTTPResponse> response = HTTPResponse{200, std::nullopt},
               std::vector<std::string> pieces = {}, std::optional<HTTPError> error = std::nullopt)
            : response(std::move(response)), pieces(std::move(pieces)), error(std::move(error)) {}
        std::optional<HTTPResponse> response;  // none: fails before a response
        std::vector<std::string> pieces;
        std::optional<HTTPError> error;  // after the response and pieces
    };

    // The script for every later request of `url`, or of any url without one.
    void answer(const std::string& url, Script script);
    void answerAll(Script script);
    // Later transfers wait until `release`.
    void hold();
    void release();

    std::vector<HTTPRequest> requests() const;
    // The bodies of the POSTs, in order.
    std::vector<std::string> postedBodies() const;
    // Pieces the caller took before the transfer ended.
    size_t piecesRead() const;

    const Configuration& configuration() const override { return config; }
    void get(HTTPRequest request, HTTPStream stream, DispatchQueue completionQueue, Completion completion) override;
    // Answers with the script's response, or its error when it has none; the
    // pieces are not read.
    void post(HTTPRequest request, std::string body, DispatchQueue completionQueue,
              PostCompletion completion) override;

private:
    struct Transfer {
        Script script;
        HTTPStream stream;
        DispatchQueue queue;
        Completion completion;
    };
    void run(Transfer transfer);
    Script scriptFor(const std::string& url) const;

    Configuration config;
    mutable std::mutex lock;
    std::vector<std::pair<std::string, Script>> scripts;
    std::optional<Script> fallback;
    std::vector<HTTPRequest> received;
    std::vector<std::string> bodies;
    size_t taken = 0;
    bool holding = false;
    std::vector<Transfer> held;
};

}  // namespace platform
