/*
 * Each request is matched to a script and recorded under the lock, then played on the global
 * queue, where the stream callbacks run. The completion is queued on the caller's own queue, after
 * the last callback has returned. Holding affects only `get`: its transfers are parked until
 * `release` starts them. Queued transfers keep a plain pointer to the session, so it must outlive
 * them.
 */
#include "Support/Platform/FakeHTTPSession.h"

namespace platform {

namespace {

const HTTPError stoppedError{"Stopped by the receiver"};

}  // namespace

void FakeHTTPSession::answer(const std::string& url, Script script) {
    std::lock_guard guard(lock);
    scripts.emplace_back(url, std::move(script));
}

void FakeHTTPSession::answerAll(Script script) {
    std::lock_guard guard(lock);
    fallback = std::move(script);
}

void FakeHTTPSession::hold() {
    std::lock_guard guard(lock);
    holding = true;
}

// Swapping the list out under the lock means each held transfer is started exactly once, even if
// `release` is called again. Transfers started together may overlap, since each is its own job on
// the global queue.
void FakeHTTPSession::release() {
    std::vector<Transfer> waiting;
    {
        std::lock_guard guard(lock);
        holding = false;
        waiting.swap(held);
    }
    for (auto& transfer : waiting) {
        DispatchQueue::global().async([this, transfer = std::move(transfer)]() mutable { run(std::move(transfer)); });
    }
}

std::vector<HTTPRequest> FakeHTTPSession::requests() const {
    std::lock_guard guard(lock);
    return received;
}

std::vector<std::string> FakeHTTPSession::postedBodies() const {
    std::lock_guard guard(lock);
    return bodies;
}

size_t FakeHTTPSession::piecesRead() const {
    std::lock_guard guard(lock);
    return taken;
}

// Expects the caller to hold the lock. The search runs from the newest entry back, so answering
// "/a" first with 200 and later with 404 gives 404. With no match and no fallback, the request
// fails without a response.
FakeHTTPSession::Script FakeHTTPSession::scriptFor(const std::string& url) const {
    for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
        if (it->first == url) return it->second;
    }
    return fallback.value_or(Script{std::nullopt, {}, HTTPError{"No answer scripted"}});
}

void FakeHTTPSession::get(HTTPRequest request, HTTPStream stream, DispatchQueue completionQueue,
                          Completion completion) {
    Transfer transfer{{}, std::move(stream), std::move(completionQueue), std::move(completion)};
    {
        std::lock_guard guard(lock);
        // The script is copied now, so an `answer` made while the transfer is held doesn't change
        // it.
        transfer.script = scriptFor(request.url);
        received.push_back(std::move(request));
        if (holding) {
            held.push_back(std::move(transfer));
            return;
        }
    }
    DispatchQueue::global().async([this, transfer = std::move(transfer)]() mutable { run(std::move(transfer)); });
}

void FakeHTTPSession::post(HTTPRequest request, std::string body, DispatchQueue completionQueue,
                           PostCompletion completion) {
    Script script;
    {
        std::lock_guard guard(lock);
        script = scriptFor(request.url);
        received.push_back(std::move(request));
        bodies.push_back(std::move(body));
    }
    DispatchQueue::global().async([script, queue = std::move(completionQueue), completion = std::move(completion)] {
        // An error scripted next to a response is dropped here, whereas `get` reports it after the
        // pieces.
        auto error = script.response ? std::nullopt : script.error;
        queue.async([completion, response = script.response, error] { completion(response, error); });
    });
}

void FakeHTTPSession::run(Transfer transfer) {
    // Moves the completion out, so each path through `run` may call this only once.
    auto finish = [&](std::optional<HTTPError> error) {
        transfer.queue.async([completion = std::move(transfer.completion), error] { completion(error); });
    };
    const Script& script = transfer.script;
    if (!script.response) return finish(script.error);
    if (!transfer.stream.response(*script.response)) return finish(stoppedError);
    for (const auto& piece : script.pieces) {
        {
            std::lock_guard guard(lock);
            // Counted before the piece is handed over, so a piece the receiver refuses is
            // included: refusing the second of three leaves 2.
            ++taken;
        }
        if (!transfer.stream.data(asBytes(piece))) return finish(stoppedError);
    }
    finish(script.error);
}

}  // namespace platform
