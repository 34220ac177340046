/*
 * Asks a web page over plain HTTP whether the network is open, closed or gives no usable answer.
 * Each `ask` creates an `Exchange`, which resolves the host on a dispatch queue and then connects,
 * sends and receives on a thread of its own. Time-out, cancel and thread compete to answer through
 * `answer`, and the first one counts. The eventfd `wake` brings the thread out of its waits, and
 * `lock` settles whether the time-out or the connection came first.
 */
#include "Fenwarden/Problems/NetworkCheck.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "FilterExtension/Records/SiteProbe/SiteProbe.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/OnceFlag.h"
#include "Platform/Text/Text.h"

namespace fenwarden {

namespace {

using Answer = NetworkCheck::Answer;
using SiteProbe::Endpoint;

// Limits both what is stored of a reply and what is searched in it.
constexpr size_t judgedBytes = 4096;

// The verdict on the start of a reply.
Answer judge(platform::ByteSpan received) {
    const std::string text = platform::text::decodeLatin1(received.first(std::min(received.size(), judgedBytes)));
    // An empty reply ends here too, so silence gives none rather than closed.
    if (!text.starts_with("HTTP/")) return Answer::none;
    const auto pieces = platform::text::splitNonEmpty(text, ' ');
    // "HTTP/1.1 302 Found" splits into pieces with "302" second and is closed: a redirect to a
    // sign-in page isn't followed.
    if (pieces.size() < 2 || pieces[1] != "200") return Answer::closed;
    const bool success = platform::text::asciiLowercased(text).find("<title>success</title>") != std::string::npos;
    return success ? Answer::open : Answer::closed;
}

// Enough to judge: the judged part is full, or the page has closed.
bool isEnough(platform::ByteSpan received) {
    if (received.size() >= judgedBytes) return true;
    return platform::text::asciiLowercased(platform::asText(received)).find("</html>") != std::string::npos;
}

// One call: the connection runs on a thread of its own, which waits in poll
// on its socket and on `wake`; the time-out and a cancel reach it through
// `wake`. Whoever answers first answers; the thread then leaves.
class Exchange final : public std::enable_shared_from_this<Exchange> {
public:
    explicit Exchange(std::function<void(Answer)> done)
        : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), answer([this, done = std::move(done)](Answer given) {
              // Signals before calling `done`, so the thread can leave without waiting for the
              // caller's code.
              signal();
              done(given);
          }) {}

    // Runs only after the thread has dropped its reference, so `wake` isn't closed while a poll
    // still watches it.
    ~Exchange() {
        if (wake >= 0) ::close(wake);
        if (cancelWatch) cancel.removeOnCancel(cancelWatch);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    void start(const NetworkCheck::Target& target, double timeout, const platform::CancelToken& token) {
        if (wake < 0) return give(Answer::none);
        // Time-out and cancel hold weak references, so a finished exchange is freed without
        // waiting for a long timer.
        std::weak_ptr<Exchange> weak = weak_from_this();
        cancel = token;
        cancelWatch = cancel.onCancel([weak] {
            // Answers from the queue rather than inside the cancel call.
            platform::DispatchQueue::global().async([weak] {
                if (auto exchange = weak.lock()) exchange->give(Answer::none);
            });
        });
        // Starts before the host is resolved, so the time-out covers that step as well.
        platform::DispatchQueue::global().asyncAfter(timeout, [weak] {
            if (auto exchange = weak.lock()) exchange->timeUp();
        });
        // The strong reference keeps the exchange alive while resolving and then passes to the
        // detached thread.
        platform::DispatchQueue::global().async([self = shared_from_this(), target] {
            auto endpoints = SiteProbe::resolveEndpoints(target.host, target.port);
            if (endpoints.empty()) return self->give(Answer::none);
            try {
                std::thread([self, endpoints = std::move(endpoints), request = NetworkCheck::request(target.host)] {
                    self->run(endpoints, request);
                }).detach();
            } catch (const std::system_error&) {
                // No thread could be created, so nobody else would answer before the time-out.
                self->give(Answer::none);
            }
        });
    }

private:
    enum class Wait { ready, woken, failed };

    void give(Answer given) { answer(given); }
    void signal() {
        // `wake` is never read, so once written it stays readable and each later poll returns at
        // once. That is why one signal is enough and the result of the write doesn't matter.
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    }

    // Before a connection nothing has arrived: the answer is none. Once
    // connected, the thread takes in what already waits in the socket and
    // judges that.
    void timeUp() {
        bool thread;
        {
            // `timeUp` and `markConnected` each set their own flag and read the other's under the
            // same lock. Whichever comes second sees the first, so a deadline can't slip between
            // connecting and receiving.
            std::lock_guard guard(lock);
            deadlinePassed = true;
            thread = connected;
        }
        // Gives no answer itself. A thread that is receiving judges what has arrived; one still
        // waiting to send gives none.
        if (thread) return signal();
        give(Answer::none);
    }

    void run(const std::vector<Endpoint>& endpoints, const std::string& request) {
        const int connection = connectToFirst(endpoints);
        if (connection < 0) return give(Answer::none);
        if (markConnected() && sendAll(connection, request)) {
            receive(connection);
        } else {
            give(Answer::none);
        }
        ::close(connection);
    }

    // False when the time is already up.
    bool markConnected() {
        std::lock_guard guard(lock);
        connected = true;
        return !deadlinePassed;
    }

    int connectToFirst(const std::vector<Endpoint>& endpoints) {
        for (const auto& endpoint : endpoints) {
            // Stops trying further addresses once a time-out or cancel has answered.
            if (answer.hasRun()) return -1;
            const int made = ::socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (made < 0) continue;
            // A non-blocking connect usually reports EINPROGRESS. The socket becomes writable on
            // failure as well as on success, so SO_ERROR has to tell the two apart.
            if (::connect(made, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) == 0 ||
                (errno == EINPROGRESS && waitFor(made, POLLOUT) == Wait::ready && socketError(made) == 0)) {
                return made;
            }
            ::close(made);
        }
        return -1;
    }

    bool sendAll(int connection, const std::string& request) {
        size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a connection closed by the peer into an error instead of a
            // SIGPIPE, which by default ends the process.
            const ssize_t count = ::send(connection, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (count > 0) {
                sent += size_t(count);
            } else if (count < 0 && errno == EINTR) {
                continue;
            } else if (count < 0 && errno == EAGAIN) {
                if (waitFor(connection, POLLOUT) != Wait::ready) return false;
            } else {
                return false;
            }
        }
        return true;
    }

    // Until enough has arrived, the reply ended, or `wake` tells of the
    // time-out (judge what is there) or of an answer already given (leave).
    void receive(int connection) {
        while (true) {
            switch (waitFor(connection, POLLIN)) {
                case Wait::woken:
                    // Both causes signal the same descriptor: if an answer exists there is nothing
                    // left to do, otherwise the time is up.
                    if (answer.hasRun()) return;
                    return finishAtDeadline(connection);
                case Wait::failed:
                    return give(judge(copyOfBytes()));
                case Wait::ready:
                    if (readOnce(connection, 0)) return give(judge(copyOfBytes()));
                    break;
            }
        }
    }

    // Takes in what the socket already holds, then judges.
    void finishAtDeadline(int connection) {
        // Ends because each piece shrinks the room left, and an empty socket counts as over.
        while (!readOnce(connection, MSG_DONTWAIT)) {
        }
        give(judge(copyOfBytes()));
    }

    // Reads one piece; true once reading is over: enough has arrived, the
    // reply ended or broke, or (without waiting) nothing more is there.
    bool readOnce(int connection, int flags) {
        uint8_t piece[judgedBytes];
        size_t room;
        {
            std::lock_guard guard(lock);
            // With 4000 bytes held, at most 96 more are read. Zero room must be caught before
            // `recv`, whose result of 0 would look like the end of the reply.
            room = judgedBytes - bytes.size();
        }
        if (room == 0) return true;
        const ssize_t count = ::recv(connection, piece, room, flags);
        if (count < 0 && errno == EINTR) return false;
        // The socket is non-blocking either way. The flag only decides what an empty socket means:
        // over at the deadline, otherwise back to poll.
        if (count < 0 && errno == EAGAIN) return flags & MSG_DONTWAIT;
        if (count <= 0) return true;
        std::lock_guard guard(lock);
        bytes.insert(bytes.end(), piece, piece + count);
        return isEnough(bytes);
    }

    platform::Bytes copyOfBytes() {
        std::lock_guard guard(lock);
        return bytes;
    }

    Wait waitFor(int connection, short events) {
        while (true) {
            // Poll has no time limit of its own, as the time-out arrives through `wake`. When both
            // are ready, `wake` wins.
            pollfd watched[2] = {{connection, events, 0}, {wake, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return Wait::failed;
            }
            if (watched[1].revents) return Wait::woken;
            return Wait::ready;
        }
    }

    static int socketError(int connection) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }

    const int wake;
    platform::OnceCompletion<Answer> answer;
    platform::CancelToken cancel;
    uint64_t cancelWatch = 0;
    std::mutex lock;
    // Under `lock`.
    platform::Bytes bytes;
    bool connected = false;
    bool deadlinePassed = false;
};

}  // namespace

// Plain HTTP on port 80, because a network's sign-in page can answer in place of the host there.
NetworkCheck::Target NetworkCheck::standardTarget() { return Target{FENWARDEN_SIGN_IN_HOST, 80}; }

std::string NetworkCheck::signInPage() { return "http://" + standardTarget().host + "/"; }

std::string NetworkCheck::request(const std::string& host) {
    // "Connection: close" has the server end the connection after the reply, so reading finishes
    // even if no closing html tag arrives.
    return "GET /hotspot-detect.html HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: CaptiveNetworkSupport\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
}

void NetworkCheck::ask(double timeout, std::function<void(Answer)> done, platform::CancelToken cancel, Target target) {
    // The pointer made here is dropped right after `start`; the queued work keeps the exchange
    // alive from then on.
    std::make_shared<Exchange>(std::move(done))->start(target, timeout, cancel);
}

}  // namespace fenwarden
