/*
 * Puts questions to `NetworkCheck::ask` over real loopback sockets and checks which answer comes
 * back: open, closed or none. A server runs a script per connection on its own thread, while a
 * collector takes the answers from whichever thread gives them. Time for the check is manual, so
 * its 3 s limit passes only when a test advances it. Tests that do so first wait on `reached`,
 * which the script sets once the bytes they depend on have arrived. A script that holds its
 * connection also reports when the client closes it.
 */
#include "Fenwarden/Problems/NetworkCheck.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/HTTPSServer.h"

namespace {

using fenwarden::NetworkCheck;
using Answer = NetworkCheck::Answer;

// A plain TCP server on 127.0.0.1: each connection's request head is kept,
// then the connection is handed to the test's script.
class ScriptedServer {
public:
    using Script = std::function<void(ScriptedServer& server, int connection)>;

    explicit ScriptedServer(Script script) : script(std::move(script)) {
        // Written once and never read, so it stays readable and wakes the acceptor as well as the
        // scripts still polling in `holdUntilTheClientLeaves`.
        stopEvent = ::eventfd(0, EFD_CLOEXEC);
        listener = testsupport::loopbackListener(port);
        // Started last, since the thread uses the listener and the stop event as soon as it runs.
        acceptor = std::thread([this] {
            testsupport::acceptUntilStopped(listener, stopEvent, [this](int connection) {
                // A thread per connection keeps a script that holds its connection from blocking
                // the acceptor.
                connections.emplace_back([this, connection] { serve(connection); });
            });
        });
    }

    ~ScriptedServer() {
        const uint64_t one = 1;
        // The stop signal must come before the joins, or a held script would poll forever. Joining
        // the acceptor first means that `connections` can't grow while it is walked, and the
        // descriptors are closed only when no thread uses them.
        [[maybe_unused]] auto written = ::write(stopEvent, &one, sizeof one);
        acceptor.join();
        for (auto& thread : connections) thread.join();
        ::close(listener);
        ::close(stopEvent);
    }

    NetworkCheck::Target target() const { return {"127.0.0.1", port}; }

    // Returns a copy, as a connection's thread writes the text. With several connections it is the
    // head stored last.
    std::string request() {
        std::lock_guard guard(lock);
        return received;
    }

    // Sends the bytes and waits until the client's side has them all.
    void send(int connection, const std::string& bytes) {
        // If the client has already closed, MSG_NOSIGNAL turns the SIGPIPE that would end the test
        // process into an error return.
        [[maybe_unused]] auto sent = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // SIOCOUTQ counts the bytes the peer's TCP has not acknowledged. Zero means they are in
        // the client's receive buffer, not that the client has read them.
        int unacknowledged = 1;
        while (::ioctl(connection, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) sched_yield();
    }

    // Keeps the connection open until the client leaves (or the server stops).
    void holdUntilTheClientLeaves(int connection) {
        char ignored[256];
        while (true) {
            pollfd watched[2] = {{connection, POLLIN, 0}, {stopEvent, POLLIN, 0}};
            // On a stop or a failed poll `left` stays unset, because the client did not leave.
            if (::poll(watched, 2, -1) < 0 || watched[1].revents) return;
            // Zero is an orderly close and a negative count an error such as a reset; both count
            // as leaving. Bytes that still arrive are dropped.
            if (::recv(connection, ignored, sizeof ignored, 0) <= 0) break;
        }
        // A promise takes one value, so only one connection per server may get this far; a second
        // would throw.
        left.set_value();
    }

    // Set once by `holdUntilTheClientLeaves`, when the client has closed.
    std::future<void> clientLeft() { return left.get_future(); }

    // Set by the script when the test may go on.
    std::promise<void> reached;

private:
    void serve(int connection) {
        std::string head;
        char chunk[1024];
        // The end of the head may be split between two reads, so the whole text is searched again
        // after each one. A client that closes early leaves a partial head, and the script still
        // runs.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t count = ::recv(connection, chunk, sizeof chunk, 0);
            if (count <= 0) break;
            head.append(chunk, size_t(count));
        }
        {
            // Stored before the script runs, so a test that has seen any effect of the script can
            // read the full request. The lock is released first, since a script may wait for a
            // long time.
            std::lock_guard guard(lock);
            received = head;
        }
        script(*this, connection);
        ::close(connection);
    }

    Script script;
    int listener = -1;
    int stopEvent = -1;
    uint16_t port = 0;
    std::thread acceptor;
    std::vector<std::thread> connections;  // touched by the acceptor only, joined after it
    std::mutex lock;
    std::string received;
    std::promise<void> left;
};

// The answers of calls, as they arrive.
class Answers {
public:
    // The callback keeps a pointer to this object, which must therefore outlive the check that was
    // given it.
    std::function<void(Answer)> recorder() {
        return [this](Answer answer) {
            std::lock_guard guard(lock);
            given.push_back(answer);
            arrived.notify_all();
        };
    }

    // Waits for the first answer (a test that fails waits at most 20 s).
    std::optional<Answer> first() {
        std::unique_lock guard(lock);
        // The predicate is tested before sleeping, so an answer that came before this call is not
        // missed.
        arrived.wait_for(guard, std::chrono::seconds(20), [this] { return !given.empty(); });
        if (given.empty()) return std::nullopt;
        return given.front();
    }

    std::vector<Answer> all() {
        std::lock_guard guard(lock);
        return given;
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<Answer> given;
};

// The reply carries no Content-Length, so only a closing tag or the end of the stream can show
// that the body is complete.
std::string reply(const std::string& body) { return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n" + body; }

const std::string successPage = "<HTML><HEAD><TITLE>SUCCESS</TITLE></HEAD><BODY>SUCCESS</BODY></HTML>";

// `at`: where the success title begins in a reply of 5,000 bytes that has no
// closing tag.
std::string longReply(size_t at) {
    // The head takes 44 bytes, so `at` must not be smaller, or the resize would cut into it. The
    // title is 22 bytes long: at 4000 it ends before byte 4,096, while at 4090 only its first 6
    // bytes fall within that limit.
    std::string text = reply("");
    text.resize(at, 'x');
    text += "<title>Success</title>";
    text.resize(5000, 'x');
    return text;
}

class NetworkCheckTest : public testing::Test {
protected:
    platform::ManualTimeScope time;
    Answers answers;
};

TEST_F(NetworkCheckTest, JudgesTheReply) {
    struct Case {
        const char* name;
        std::string bytes;
        bool thenClose;  // else the server waits, so the answer came without the end of the stream
        Answer expected;
    };
    // The manual clock stands still here, so no answer can come from the time-out. The title
    // matches in any case, but the protocol word must be in capitals. Once that word has arrived,
    // a failing reply is closed; without it the answer is none. The redirect carries the success
    // page, which shows that its 302 alone decides.
    const Case cases[] = {
        {"success in capitals", reply(successPage), false, Answer::open},
        {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://portal.example/\r\n\r\n" + successPage, false,
         Answer::closed},
        {"another title", reply("<html><head><title>Sign in</title></head></html>"), false, Answer::closed},
        {"two spaces before the code", "HTTP/1.1  200 OK\r\n\r\n" + successPage, false, Answer::open},
        {"protocol word alone", "HTTP/1.1", true, Answer::closed},
        {"protocol word in lower case", "http/1.1 200 OK\r\n\r\n" + successPage, false, Answer::none},
        {"empty", "", true, Answer::none},
        {"binary", std::string("\x00\x01\xFF\xFE", 4) + "HTTP/1.1 200\r\n\r\n</html>", false, Answer::none},
        {"title past the first 4,096 bytes", longReply(4090), false, Answer::closed},
        {"title within the first 4,096 bytes", longReply(4000), false, Answer::open},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ScriptedServer server([&](ScriptedServer& self, int connection) {
            self.send(connection, each.bytes);
            if (!each.thenClose) self.holdUntilTheClientLeaves(connection);
        });
        // The fixture's collector would keep the first case's answer at the front, so every case
        // gets its own.
        Answers answered;
        NetworkCheck::ask(3, answered.recorder(), {}, server.target());
        EXPECT_EQ(answered.first(), each.expected);
        EXPECT_EQ(server.request(), "GET /hotspot-detect.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "User-Agent: CaptiveNetworkSupport\r\nCache-Control: no-cache\r\n"
                                    "Connection: close\r\n\r\n");
    }
}

TEST_F(NetworkCheckTest, ARefusedConnectionIsNoneAtOnce) {
    // The call fills in a port that was free a moment ago; closing the listener makes a connection
    // to it fail. Time is never advanced, so the answer must come from that failure.
    uint16_t port = 0;
    ::close(testsupport::loopbackListener(port));  // nobody listens on that port now

    NetworkCheck::ask(3, answers.recorder(), {}, {"127.0.0.1", port});
    EXPECT_EQ(answers.first(), Answer::none);
}

TEST_F(NetworkCheckTest, TheTimeOutJudgesWhatHasArrived) {
    ScriptedServer server([](ScriptedServer& self, int connection) {
        self.send(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
        self.reached.set_value();
        self.holdUntilTheClientLeaves(connection);
    });
    NetworkCheck::ask(3, answers.recorder(), {}, server.target());
    // Without this wait the time-out could strike before the reply's head had arrived, and the
    // answer would be none instead of closed.
    server.reached.get_future().wait();

    // 2.9 s is just short of the limit of 3 s, and the next 0.1 s reaches it. The head says 200
    // but no title followed, hence closed.
    time.advance(2.9);
    EXPECT_TRUE(answers.all().empty());
    time.advance(0.1);
    EXPECT_EQ(answers.first(), Answer::closed);
}

// The counterpart of the test above: with not one byte of a reply, the time-out gives none rather
// than closed.
TEST_F(NetworkCheckTest, ASilentServerIsNoneAtTheTimeOut) {
    ScriptedServer server([](ScriptedServer& self, int connection) {
        self.reached.set_value();
        self.holdUntilTheClientLeaves(connection);
    });
    NetworkCheck::ask(3, answers.recorder(), {}, server.target());
    server.reached.get_future().wait();
    time.advance(3);
    EXPECT_EQ(answers.first(), Answer::none);
}

TEST_F(NetworkCheckTest, ACancelIsNone) {
    ScriptedServer server([](ScriptedServer& self, int connection) {
        // These bytes would be judged closed at the time-out, so an answer of none can only come
        // from the cancel.
        self.send(connection, "HTTP/1.1 200 OK\r\n");
        self.reached.set_value();
        self.holdUntilTheClientLeaves(connection);
    });
    platform::CancelToken cancel;
    NetworkCheck::ask(3, answers.recorder(), cancel, server.target());
    auto left = server.clientLeft();
    server.reached.get_future().wait();
    cancel.cancel();
    EXPECT_EQ(answers.first(), Answer::none);
    left.wait();  // the connection was closed, not left to the time-out
    // Passing the limit after the cancel shows that the time-out adds no second answer.
    time.advance(3);
    EXPECT_EQ(answers.all(), std::vector<Answer>{Answer::none});
}

TEST_F(NetworkCheckTest, TheTimeOutAndTheLastReadTogetherGiveOneAnswer) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::promise<void> go;
        auto goSignal = go.get_future().share();
        ScriptedServer server([&](ScriptedServer& self, int connection) {
            // The success title is there before the race starts, so the answer is open whether the
            // time-out or the last read wins. What could differ is the number of answers.
            self.send(connection, reply("<title>Success</title>"));
            self.reached.set_value();
            goSignal.wait();
            // The time-out may already have closed the connection, so this send is allowed to
            // fail.
            [[maybe_unused]] auto sent = ::send(connection, "</html>", 7, MSG_NOSIGNAL);
            ::shutdown(connection, SHUT_WR);
            self.holdUntilTheClientLeaves(connection);
        });
        Answers answered;
        NetworkCheck::ask(3, answered.recorder(), {}, server.target());
        auto left = server.clientLeft();
        server.reached.get_future().wait();
        // The script is released right before the clock moves, so that the closing tag and the
        // time-out meet in varying order over the 20 rounds.
        go.set_value();
        time.advance(3);
        left.wait();  // the check's thread has given its answer, or found it given
        const auto all = answered.all();
        EXPECT_EQ(all, std::vector<Answer>{Answer::open});
    }
}

TEST(NetworkCheckPageTest, TheSignInPageIsTheDetectionHostsRoot) {
    const auto target = NetworkCheck::standardTarget();
    EXPECT_EQ(target.port, 80);
    EXPECT_FALSE(target.host.empty());
    EXPECT_EQ(NetworkCheck::signInPage(), "http://" + target.host + "/");
}

}  // namespace
