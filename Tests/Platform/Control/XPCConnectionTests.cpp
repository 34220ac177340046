/*
 * Runs client connections against a listener in the same process and checks what the caller hears
 * back, in good cases and bad. A test starts the service, gives the exported object a handler for
 * a selector, makes a call, and waits on a future that the reply or error handler fulfils. Results
 * are read only after that wait, because handlers and test body share plain locals. The errors
 * tell how far a call got: noReply when the server dropped it, interrupted when an open connection
 * ended under it, invalid when it was not accepted for sending or no usable server was there.
 */
#include "Platform/Control/XPCConnection.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <thread>

#include <unistd.h>

#include "Platform/Control/XPCWire.h"
#include "XPCTestSupport.h"

using platform::Bytes;
using platform::XPCConnection;
using platform::XPCError;
using platform::XPCReply;
using platform::XPCValues;
using xpctest::arrives;
using xpctest::Signal;

namespace {

class XPCConnectionTest : public xpctest::XPCServiceTest {};

// The outcome of one call: its reply or its error, and how many outcomes
// there were in all.
struct CallOutcome {
    // Reply and error share one signal, so a test waits on a single future and then asks which
    // alternative it holds.
    Signal<std::variant<XPCValues, XPCError>> signal;
    std::atomic<int> count{0};

    // The handler keeps a pointer to this object, so a CallOutcome must outlive its call; the
    // tests wait for the answer before it leaves scope.
    XPCConnection::ReplyHandler onReply() {
        return [this](XPCValues values) {
            // Counted before the signal, so a test that the signal wakes already sees this outcome
            // in the count.
            ++count;
            signal(std::move(values));
        };
    }
    XPCConnection::ErrorHandler onError() {
        return [this](XPCError error) {
            ++count;
            signal(error);
        };
    }
};

TEST_F(XPCConnectionTest, CallGetsExactlyOneReplyCarryingEveryKind) {
    listen();
    object->on("echo:count:ratio:flag:blob:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    auto connection = client();
    connection->resume();

    // Each value strains the encoding: 1 << 40 does not fit 32 bits, infinity has no JSON number,
    // and the bytes hold a zero, a non-ASCII byte, a quote and a newline.
    const XPCValues arguments{std::string("enforce"), int64_t(1) << 40, -std::numeric_limits<double>::infinity(),
                              true, Bytes{0, 0xff, '"', '\n'}};
    CallOutcome outcome;
    auto answer = outcome.signal.future();
    connection->call("echo:count:ratio:flag:blob:reply:", arguments, outcome.onReply(), outcome.onError());
    ASSERT_TRUE(arrives(answer));
    auto result = answer.get();
    ASSERT_TRUE(std::holds_alternative<XPCValues>(result));
    EXPECT_EQ(std::get<XPCValues>(result), arguments);

    // A second call on the same connection still works: no stray reply broke it.
    CallOutcome second;
    auto secondAnswer = second.signal.future();
    connection->call("echo:count:ratio:flag:blob:reply:", arguments, second.onReply(), second.onError());
    ASSERT_TRUE(arrives(secondAnswer));
    EXPECT_TRUE(std::holds_alternative<XPCValues>(secondAnswer.get()));
    // Read after the second answer, which gives a repeated outcome of the first call time to show
    // up.
    EXPECT_EQ(outcome.count, 1);
    EXPECT_EQ(object->invocations(), 2);
}

TEST_F(XPCConnectionTest, ExportedObjectSeesTheCallingPeer) {
    listen();  // the real identity lookup
    object->on("peerWithReply:", [](const XPCValues&, XPCReply reply) {
        auto connection = XPCConnection::current();
        auto peer = connection ? connection->peer() : std::nullopt;
        // Failing the reply turns a missing identity into an error at the caller, where the test
        // reports it, instead of a bad access here.
        if (!peer || !peer->identity) return reply.fail();
        reply({int64_t(connection->effectiveUserIdentifier()), int64_t(connection->processIdentifier()),
               peer->identity->signer});
    });
    auto connection = client();
    connection->resume();
    CallOutcome outcome;
    auto answer = outcome.signal.future();
    connection->call("peerWithReply:", {}, outcome.onReply(), outcome.onError());
    ASSERT_TRUE(arrives(answer));
    auto result = answer.get();
    ASSERT_TRUE(std::holds_alternative<XPCValues>(result));
    const auto& values = std::get<XPCValues>(result);
    // Client and server are one process, so the peer the server sees must have this process's own
    // user, pid and signer.
    EXPECT_EQ(std::get<int64_t>(values[0]), int64_t(geteuid()));
    EXPECT_EQ(std::get<int64_t>(values[1]), int64_t(getpid()));
    EXPECT_EQ(std::get<std::string>(values[2]), platform::CodeIdentity::ofSelf()->signer);
    EXPECT_FALSE(XPCConnection::current());  // only while a call runs
}

TEST_F(XPCConnectionTest, CallsRunInOrderAndRepliesFromOtherThreadsArriveOnce) {
    listen();
    std::vector<int64_t> served;
    object->on("count:reply:", [&served](const XPCValues& arguments, XPCReply reply) {
        int64_t number = std::get<int64_t>(arguments[0]);
        served.push_back(number);  // on the connection's serial queue
        // Replies leave from a thread each and may overtake one another; only the order of serving
        // is fixed. Doubling the number shows that the answer came from this handler.
        std::thread([reply, number] { reply({number * 2}); }).detach();
    });
    auto connection = client();
    constexpr int64_t calls = 50;
    std::mutex mutex;
    std::vector<int64_t> replies;
    Signal<bool> done;
    auto allDone = done.future();
    for (int64_t number = 0; number < calls; ++number)  // made before resume: they wait for it
        connection->call("count:reply:", {number},
                         [&](XPCValues values) {
                             // Equality holds for one reply alone, the 50th, so success is
                             // signalled once.
                             bool last;
                             {
                                 std::lock_guard lock(mutex);
                                 replies.push_back(std::get<int64_t>(values[0]) / 2);
                                 last = int64_t(replies.size()) == calls;
                             }
                             // Signalled after the lock is released: the woken test may return and
                             // destroy the mutex.
                             if (last) done(true);
                         },
                         [&](XPCError) { done(false); });
    connection->resume();
    ASSERT_TRUE(arrives(allDone));
    ASSERT_TRUE(allDone.get());
    std::vector<int64_t> expected(calls);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(served, expected);
    // Sorting removes the arrival order but keeps duplicates and gaps: two replies for 7 and none
    // for 8 also make 50, yet fail the comparison.
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, expected);
}

TEST_F(XPCConnectionTest, DroppedReplyReachesTheCallerAsAnError) {
    listen();
    // The reply object dies unused when the handler returns, and that is what the caller hears as
    // noReply.
    object->on("holdWithReply:", [](const XPCValues&, XPCReply) {});  // forgets to answer
    auto connection = client();
    connection->resume();
    CallOutcome outcome;
    auto answer = outcome.signal.future();
    connection->call("holdWithReply:", {}, outcome.onReply(), outcome.onError());
    ASSERT_TRUE(arrives(answer));
    auto result = answer.get();
    ASSERT_TRUE(std::holds_alternative<XPCError>(result));
    EXPECT_EQ(std::get<XPCError>(result), XPCError::noReply);
}

TEST_F(XPCConnectionTest, ServerGoingAwayRunsTheErrorAndConnectionHandlers) {
    listen();
    Signal<XPCReply> held;
    auto heldReply = held.future();
    // Handing the reply to the signal keeps it alive past the handler, so the call stays open
    // instead of ending as noReply.
    object->on("holdWithReply:", [&held](const XPCValues&, XPCReply reply) { held(reply); });
    auto serverSide = delegate->nextConnection();
    auto connection = client();
    Signal<bool> interrupted;
    Signal<bool> invalidated;
    auto interruption = interrupted.future();
    auto invalidation = invalidated.future();
    connection->setInterruptionHandler([&] { interrupted(true); });
    connection->setInvalidationHandler([&] { invalidated(true); });
    connection->resume();

    CallOutcome outcome;
    auto answer = outcome.signal.future();
    connection->call("holdWithReply:", {}, outcome.onReply(), outcome.onError());
    // The call must have reached the object before the server closes, or the test would not show
    // what happens to a call in progress.
    ASSERT_TRUE(arrives(heldReply));
    ASSERT_TRUE(arrives(serverSide));
    serverSide.get()->invalidate();

    ASSERT_TRUE(arrives(answer));
    auto result = answer.get();
    ASSERT_TRUE(std::holds_alternative<XPCError>(result));
    EXPECT_EQ(std::get<XPCError>(result), XPCError::interrupted);
    EXPECT_TRUE(arrives(interruption));
    EXPECT_TRUE(arrives(invalidation));

    // The reply still in the server's hands goes nowhere, safely.
    heldReply.get()({true});

    // Later calls fail at once; a new connection works.
    CallOutcome late;
    auto lateAnswer = late.signal.future();
    connection->call("holdWithReply:", {}, late.onReply(), late.onError());
    ASSERT_TRUE(arrives(lateAnswer));
    EXPECT_EQ(std::get<XPCError>(lateAnswer.get()), XPCError::invalid);

    // Takes the place of the handler that holds its reply, so the fresh call gets an answer.
    object->on("holdWithReply:", [](const XPCValues&, XPCReply reply) { reply({true}); });
    auto replacement = client();
    replacement->resume();
    CallOutcome fresh;
    auto freshAnswer = fresh.signal.future();
    replacement->call("holdWithReply:", {}, fresh.onReply(), fresh.onError());
    ASSERT_TRUE(arrives(freshAnswer));
    EXPECT_TRUE(std::holds_alternative<XPCValues>(freshAnswer.get()));
}

TEST_F(XPCConnectionTest, NoServiceInvalidatesTheConnection) {
    auto connection = client();  // nothing listens
    Signal<bool> invalidated;
    auto invalidation = invalidated.future();
    connection->setInvalidationHandler([&] { invalidated(true); });
    CallOutcome outcome;
    auto answer = outcome.signal.future();
    // Made before resume, so a call is already waiting when the connection attempt fails. No
    // server was ever reached, hence invalid and not interrupted.
    connection->call("holdWithReply:", {}, outcome.onReply(), outcome.onError());
    connection->resume();
    ASSERT_TRUE(arrives(answer));
    EXPECT_EQ(std::get<XPCError>(answer.get()), XPCError::invalid);
    EXPECT_TRUE(arrives(invalidation));
}

TEST_F(XPCConnectionTest, CallsThatDoNotMatchTheInterfaceAreNotSent) {
    listen();
    auto connection = client();
    connection->resume();
    // An unknown selector, text where a number belongs, and a missing argument.
    const std::pair<const char*, XPCValues> calls[] = {
        {"noSuchMethod:", {}},
        {"count:reply:", {std::string("1")}},
        {"count:reply:", {}},
    };
    for (const auto& [selector, arguments] : calls) {
        CallOutcome outcome;
        auto answer = outcome.signal.future();
        connection->call(selector, arguments, outcome.onReply(), outcome.onError());
        ASSERT_TRUE(arrives(answer)) << selector;
        EXPECT_EQ(std::get<XPCError>(answer.get()), XPCError::invalid) << selector;
    }
    EXPECT_EQ(object->invocations(), 0);
}

// The server would close a connection whose request passes the frame
// limit; the client fails that call alone and keeps the connection.
TEST_F(XPCConnectionTest, ARequestPastTheFrameLimitFailsWithoutLeavingTheConnection) {
    listen();
    object->on("echo:count:ratio:flag:blob:reply:", [](const XPCValues& arguments, XPCReply reply) { reply(arguments); });
    auto connection = client();
    connection->resume();
    // Base64 makes 3 bytes 4.
    const Bytes tooMuch(platform::detail::maximumRequestLength / 4 * 3 + 3, 'x');
    // Waits for the outcome before returning, since the handlers point into this frame. EXPECT is
    // used because ASSERT cannot return from a lambda that yields a value.
    const auto call = [&](const Bytes& data) {
        CallOutcome outcome;
        auto answer = outcome.signal.future();
        connection->call("echo:count:ratio:flag:blob:reply:", {std::string("a"), int64_t(1), 1.0, true, data},
                         outcome.onReply(), outcome.onError());
        EXPECT_TRUE(arrives(answer));
        return answer.get();
    };
    // For a limit of 4n, tooMuch has 3n + 3 bytes and encodes to 4n + 4 characters, past the limit
    // before the selector and other arguments are added.
    const auto refused = call(tooMuch);
    ASSERT_TRUE(std::holds_alternative<XPCError>(refused));
    EXPECT_EQ(std::get<XPCError>(refused), XPCError::invalid);
    EXPECT_TRUE(std::holds_alternative<XPCValues>(call(Bytes{1, 2, 3})));
    EXPECT_EQ(object->invocations(), 1);
}

TEST_F(XPCConnectionTest, ClientRefusesAServerThatFailsItsRequirement) {
    listen();
    auto connection = client();
    // Set before resume, so the requirement is in place when the server is first met. The caller
    // gets the same error as when nothing listens.
    connection->setPeerRequirement("anchor apple generic and certificate leaf[subject.OU] = \"SOMEONE\"");
    CallOutcome outcome;
    auto answer = outcome.signal.future();
    connection->resume();
    connection->call("holdWithReply:", {}, outcome.onReply(), outcome.onError());
    ASSERT_TRUE(arrives(answer));
    EXPECT_EQ(std::get<XPCError>(answer.get()), XPCError::invalid);
    EXPECT_EQ(object->invocations(), 0);
    EXPECT_FALSE(connection->peer());
}

}  // namespace
