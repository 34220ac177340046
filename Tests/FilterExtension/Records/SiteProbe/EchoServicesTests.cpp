/*
 * Exercises the echo probes against local servers: measurements, the services' own checks, pauses,
 * the secure variant, the trace host and the staggered race. A FakeEcho plays one service, the
 * fixture's run method points its name at that server's address, and await turns a callback into a
 * returned value. Verdicts and pauses live in the shared request memory, so tests clear it, plant
 * entries in it or read a copy. Pauses, verdict ages and race delays follow the fixture's manual
 * clock, which lets the tests compare times exactly.
 */
#include "FilterExtension/Records/SiteProbe/EchoServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "FilterExtension/Records/SiteProbe/RequestMemory.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "ProbeServers.h"

namespace fenwarden {
namespace {

using SiteProbe::Outcome;
using SiteProbe::Reply;
using testing::LoopbackServer;

const std::string site = "site.test";

std::string page(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }
const std::string withAddress = page("203.0.113.9\n");
const std::string traceOf = page("fl=1\nip=198.51.100.7\nts=1\n");
const std::string withoutAddress = page("<html>hello</html>");
const std::string serverError = "HTTP/1.1 503 Busy\r\n\r\n";
const std::string hangUp = "";
// The 120 seconds of Retry-After are what the pause tests below expect to find in the request
// memory.
const std::string tooMany = "HTTP/1.1 429 Slow Down\r\nRetry-After: 120\r\n\r\n";

template <typename Value>
Value await(std::function<void(std::function<void(Value)>)> start) {
    // A promise can't be copied, but std::function needs a copyable callable, so the callback
    // shares it through a pointer. There is no time limit: a callback that is never called blocks
    // the test, and a second call makes set_value throw.
    auto promise = std::make_shared<std::promise<Value>>();
    start([promise](Value value) { promise->set_value(std::move(value)); });
    return promise->get_future().get();
}

void withMemory(std::function<void(RequestMemory&)> change) {
    // Waiting for done means that the change has finished when this returns, so callers may
    // capture their locals by reference.
    await<bool>([&](std::function<void(bool)> done) {
        Requests::shared().withMemory([change, done](RequestMemory& memory) {
            change(memory);
            done(true);
        });
    });
}

RequestMemory memorySnapshot() {
    RequestMemory copy;
    withMemory([&](RequestMemory& memory) { copy = memory; });
    return copy;
}

// One echo service on a loopback address of its own: it answers its own
// checks (Host is its name) and measurements (Host is anything else) apart.
struct FakeEcho {
    Echo echo;
    // An address per service lets several of them listen on the same port, 80 or 443, at the same
    // time.
    std::string address = testing::uniqueLoopbackAddress();
    std::string checkAnswer;
    std::string measurementAnswer;
    // Declared last so that it is destroyed first, while the name and answers its handler reads
    // still exist. The handler keeps a pointer to this object, which therefore must not be moved.
    std::unique_ptr<LoopbackServer> server;

    FakeEcho(std::string host, std::string check, std::string measurement, uint16_t port = 80, SSL_CTX* tls = nullptr)
        : echo{host, host, "/cdn-cgi/trace"}, checkAnswer(std::move(check)), measurementAnswer(std::move(measurement)) {
        server = std::make_unique<LoopbackServer>(
            address, port,
            [this](const std::string& request) {
                // The line breaks on both sides make this match a whole header line, so a longer
                // host name that merely starts with this one is not taken for a check. The answers
                // are read for each request, and a test may change them while the server runs.
                bool ownCheck = request.find("\r\nHost: " + echo.host + "\r\n") != std::string::npos;
                return LoopbackServer::Answer{ownCheck ? checkAnswer : measurementAnswer};
            },
            tls);
    }

    size_t checks() { return count(true); }
    size_t measurements() { return count(false); }

private:
    size_t count(bool ownCheck) {
        size_t found = 0;
        // A request is counted when its kind equals the one asked for, so checks and measurements
        // together make up the requests received.
        for (const auto& request : server->requests())
            found += (request.find("\r\nHost: " + echo.host + "\r\n") != std::string::npos) == ownCheck;
        return found;
    }
};

class EchoServices : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TestAuthority::shared();
        // The memory is shared across tests, and a verdict or pause left by an earlier one would
        // keep a service from being asked.
        withMemory([](RequestMemory& memory) { memory = {}; });
    }
    void TearDown() override { SiteProbe::setResolver(nullptr); }

    // Starts the services and points their names at them; false when a port is taken.
    bool run(std::vector<FakeEcho*> services) {
        std::map<std::string, std::string> names;
        for (auto* service : services) {
            if (!service->server->isListening()) return false;
            names[service->echo.host] = service->address;
        }
        // This replaces the earlier mapping. A test that creates a new FakeEcho under the same
        // name has to call run again, or the name still leads to the old address.
        SiteProbe::setResolver(std::make_shared<testing::MappedResolver>(names));
        return true;
    }

    static Outcome measure(std::vector<Echo> echoes) {
        return await<Outcome>([&](std::function<void(Outcome)> done) {
            SiteProbe::measure(site, echoes, std::nullopt, false, false, done);
        });
    }

    platform::ManualTimeScope time;
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave just the helper, and the test would go on.
#define RUN_OR_SKIP(...) \
    if (!run({__VA_ARGS__})) GTEST_SKIP() << "a loopback port this test needs is taken"

TEST(Echo, ListFiltersTheTableByExactKey) {
    const auto& table = Echo::table();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].name, "Amazon");
    EXPECT_EQ(table[1].name, "Dyn");
    EXPECT_EQ(table[0].path, "/cdn-cgi/trace");
    struct Case {
        std::optional<std::string> choice;
        std::vector<Echo> list;
    };
    // An absent, empty or unknown choice gives the whole table. The keys are lower case and
    // compared exactly, so "Amazon" is unknown although it is the name of a row.
    const Case cases[] = {
        {std::nullopt, table}, {"auto", table}, {"", table}, {"Amazon", table},
        {"amazon", {table[0]}}, {"dyn", {table[1]}},
    };
    for (const auto& c : cases) EXPECT_EQ(Echo::list(c.choice), c.list) << c.choice.value_or("(none)");
}

TEST_F(EchoServices, MeasurementDecidesByOutcomeAndTheServicesOwnCheck) {
    struct Case {
        const char* label;
        std::string check;
        std::string measurement;
        Outcome outcome;
    };
    // An address in the measurement counts unless the service's own check came back without one,
    // which shows that the service does not work. A check with no verdict, as after a 503, does
    // not discredit the answer. A page without an address is reported as rewritten, while errors
    // and 429 give no answer.
    const Case cases[] = {
        {"echo, works", withAddress, withAddress, Outcome::echo("203.0.113.9")},
        {"echo, no verdict", serverError, withAddress, Outcome::echo("203.0.113.9")},
        {"echo, fails its check", withoutAddress, withAddress, Outcome::noAnswer()},
        {"trace page, works", withAddress, traceOf, Outcome::siteTrace("198.51.100.7")},
        {"no address, works", withAddress, withoutAddress, Outcome::rewritten()},
        {"no address, no verdict", hangUp, withoutAddress, Outcome::rewritten()},
        {"server error", withAddress, serverError, Outcome::noAnswer()},
        {"hung up", withAddress, hangUp, Outcome::noAnswer()},
        {"too many requests", withAddress, tooMany, Outcome::noAnswer()},
    };
    for (const auto& c : cases) {
        // All rows use the same host name, so the verdict of the previous row would be reused, and
        // the expected single check would not happen.
        withMemory([](RequestMemory& memory) { memory = {}; });
        FakeEcho service("echo-a.test", c.check, c.measurement);
        RUN_OR_SKIP(&service);
        EXPECT_EQ(measure({service.echo}), c.outcome) << c.label;
        EXPECT_EQ(service.checks(), 1u) << c.label;
        EXPECT_TRUE(memorySnapshot().pausedUntil.empty()) << c.label << ": a measurement never pauses";
    }
}

TEST_F(EchoServices, MeasurementGoesOnToTheNextServiceAndSkipsKnownFailures) {
    FakeEcho first("echo-a.test", serverError, withoutAddress);
    FakeEcho second("echo-b.test", withAddress, withAddress);
    RUN_OR_SKIP(&first, &second);
    // The first service yields just a rewritten page, which does not end the search, so the
    // address from the second wins.
    EXPECT_EQ(measure({first.echo, second.echo}), Outcome::echo("203.0.113.9"));
    EXPECT_EQ(measure({}), Outcome::noAnswer());

    // A failing verdict of 299 s ago skips the service; one of 300 s ago does not.
    const auto now = time.clock().now();
    withMemory([&](RequestMemory& memory) { memory = {}; memory.echoes[second.echo.host] = {false, now.adding(-299)}; });
    // With the second service skipped, the rewritten page from the first remains the result, and
    // the measurement count of the second stays at 1.
    EXPECT_EQ(measure({first.echo, second.echo}), Outcome::rewritten());
    EXPECT_EQ(second.measurements(), 1u);
    withMemory([&](RequestMemory& memory) { memory.echoes[second.echo.host] = {false, now.adding(-300)}; });
    EXPECT_EQ(measure({second.echo}), Outcome::echo("203.0.113.9"));
    EXPECT_EQ(second.measurements(), 2u);
}

TEST_F(EchoServices, ACancelledMeasurementAsksNoService) {
    FakeEcho service("echo-a.test", withAddress, withAddress);
    RUN_OR_SKIP(&service);
    platform::CancelToken cancel;
    cancel.cancel();
    // The callback must still run for a cancelled measurement, or await would never return. The
    // empty request list shows that not even the service's own check was sent.
    EXPECT_EQ(await<Outcome>([&](std::function<void(Outcome)> done) {
                  SiteProbe::measure(site, {service.echo}, std::nullopt, false, false, done, cancel);
              }),
              Outcome::noAnswer());
    EXPECT_TRUE(service.server->requests().empty());
}

TEST_F(EchoServices, PlainRequestsHonourAndRecordPauses) {
    FakeEcho service("echo-a.test", tooMany, tooMany);
    RUN_OR_SKIP(&service);
    const auto get = [&](const std::string& host) {
        return await<Reply>([&](std::function<void(Reply)> done) {
            // The first argument names the server to contact and the third the Host header, so one
            // service can be asked either for the site or for itself.
            SiteProbe::get(service.echo.host, "/", host, std::nullopt, false, false, done);
        });
    };
    EXPECT_EQ(get(site), Reply::nothing());
    EXPECT_TRUE(memorySnapshot().pausedUntil.empty()) << "a measurement names the site";
    EXPECT_EQ(get(service.echo.host), Reply::nothing());
    // Indexing works on a copy, so a missing entry would be created there and not in the shared
    // memory.
    EXPECT_EQ(memorySnapshot().pausedUntil[service.echo.host], time.clock().now().adding(120));

    EXPECT_EQ(get(service.echo.host), Reply::nothing());
    EXPECT_EQ(service.server->requests().size(), 2u) << "a paused host is not asked";
    // After exactly 120 seconds the clock equals the end of the pause, and the host may be asked
    // again.
    time.advance(120);
    service.checkAnswer = withAddress;
    EXPECT_EQ(get(service.echo.host), Reply::response(withAddress));
}

TEST_F(EchoServices, EchoCheckVerdicts) {
    struct Case {
        std::string answer;
        std::optional<bool> verdict;
    };
    // The verdict depends on finding an address and not on a success status: a 404 with an address
    // passes, as does a reply without a status line. A 200 without an address fails, while a 503
    // leaves the question open.
    const Case cases[] = {
        {serverError, std::nullopt},
        {"HTTP/1.1 404 Not Found\r\n\r\n203.0.113.9", true},
        {withoutAddress, false},
        {hangUp, std::nullopt},
        {"no status line\r\n\r\n203.0.113.9", true},
    };
    for (const auto& c : cases) {
        FakeEcho service("echo-a.test", c.answer, c.answer);
        RUN_OR_SKIP(&service);
        auto verdict = await<std::optional<bool>>(
            [&](std::function<void(std::optional<bool>)> done) { SiteProbe::checkEcho(service.echo, done); });
        EXPECT_EQ(verdict, c.verdict) << c.answer;
    }
}

TEST_F(EchoServices, SecureEchoAcceptsOnlyASuccessWithAnAddress) {
    struct Case {
        std::string answer;
        Outcome outcome;
    };
    const Case cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", Outcome::noAnswer()},
        {"HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", Outcome::noAnswer()},
        {withAddress, Outcome::echo("203.0.113.9")},
        {traceOf, Outcome::noAnswer()},
        {"garbage\r\n\r\n203.0.113.9", Outcome::noAnswer()},
        {tooMany, Outcome::noAnswer()},
    };
    // The memory is not cleared between rows, so the 429 has to come last: it pauses echo-a.test,
    // and a row after it would not reach its server. Unlike the plain check, this probe refuses an
    // address that comes without a proper status line, and it also refuses a trace page.
    for (const auto& c : cases) {
        FakeEcho service("echo-a.test", c.answer, c.answer, 443,
                         testing::TestAuthority::shared().serverContext({"echo-a.test"}));
        RUN_OR_SKIP(&service);
        auto outcome = await<Outcome>([&](std::function<void(Outcome)> done) {
            SiteProbe::secureEcho(service.echo.host, "/", std::nullopt, done);
        });
        EXPECT_EQ(outcome, c.outcome) << c.answer;
    }
    // Here the request names the service itself, so the 429 is recorded as a pause, which a
    // measurement naming the site would not do.
    EXPECT_EQ(memorySnapshot().pausedUntil.count("echo-a.test"), 1u);
    // This server would give a good answer, so the missing result can come only from the pause,
    // and its request list stays empty.
    FakeEcho paused("echo-a.test", withAddress, withAddress, 443,
                    testing::TestAuthority::shared().serverContext({"echo-a.test"}));
    RUN_OR_SKIP(&paused);
    auto outcome = await<Outcome>(
        [&](std::function<void(Outcome)> done) { SiteProbe::secureEcho("echo-a.test", "/", std::nullopt, done); });
    EXPECT_EQ(outcome, Outcome::noAnswer());
    EXPECT_TRUE(paused.server->requests().empty());
}

TEST_F(EchoServices, TraceHostExitNeedsTheTraceHostsOwnPage) {
    const auto& table = Echo::table();
    const auto traceHostExit = [] {
        return await<std::optional<std::string>>([](std::function<void(std::optional<std::string>)> done) {
            SiteProbe::traceHostExit(std::nullopt, false, done);
        });
    };
    {
        // The hosts come from the real table, but run maps them to loopback addresses, so the
        // probe reaches these servers. The block ends their lives before the second half starts
        // new ones under the same names.
        FakeEcho amazon(table[0].host, withAddress, traceOf);
        FakeEcho dyn(table[1].host, withAddress, traceOf);
        RUN_OR_SKIP(&amazon, &dyn);
        EXPECT_EQ(traceHostExit(), "198.51.100.7");
        EXPECT_EQ(dyn.server->requests().size(), 0u) << "the first row answered";
        auto requests = amazon.server->requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const std::string& request) {
                                    return request.find("\r\nHost: " + SiteProbe::traceHost() + "\r\n") !=
                                           std::string::npos;
                                }),
                  1);
    }
    // Clears the verdicts of the first half, so that both services are judged again by their new
    // servers.
    withMemory([](RequestMemory& memory) { memory = {}; });
    FakeEcho amazon(table[0].host, withAddress, withAddress);
    FakeEcho dyn(table[1].host, withAddress, withAddress);
    RUN_OR_SKIP(&amazon, &dyn);
    EXPECT_EQ(traceHostExit(), std::nullopt) << "echo outcomes are no answer here";
    // The single measurement of the second row shows that an echo from the first did not end the
    // search.
    EXPECT_EQ(dyn.measurements(), 1u);
}

// Bodies that record when they start and end when the test says.
class HeldBodies {
public:
    // The returned body refers to this object, which has to outlive the race. Entries are filed
    // under the first host of a candidate, so the hosts in a race must differ and a candidate must
    // not be empty.
    SiteProbe::CandidateBody body() {
        return [this](const std::vector<Echo>& candidate, std::function<void(Outcome)> done) {
            std::lock_guard guard(lock);
            started[candidate.front().host] = platform::Clock::current().uptime();
            pending[candidate.front().host] = std::move(done);
        };
    }
    std::map<std::string, double> starts() {
        std::lock_guard guard(lock);
        return started;
    }
    // Ends a body that has started; for another host, at() throws. Each body can be ended once,
    // since its callback is moved out.
    void end(const std::string& host, Outcome outcome) {
        std::function<void(Outcome)> done;
        {
            // The lock covers just the lookup. The callback runs after its release, because it may
            // start another body, which takes the same mutex and would block for good.
            std::lock_guard guard(lock);
            done = std::move(pending.at(host));
        }
        done(outcome);
    }

private:
    std::mutex lock;
    std::map<std::string, double> started;
    std::map<std::string, std::function<void(Outcome)>> pending;
};

std::vector<std::vector<Echo>> candidates(std::initializer_list<const char*> hosts) {
    std::vector<std::vector<Echo>> among;
    for (auto* host : hosts) among.push_back({Echo{host, host, "/"}});
    return among;
}

TEST_F(EchoServices, RaceStaggersItsCandidates) {
    HeldBodies bodies;
    auto result = std::make_shared<std::promise<Outcome>>();
    auto future = result->get_future();
    const double start = time.clock().uptime();
    SiteProbe::firstAnswer(candidates({"a", "b", "c"}), 2, bodies.body(),
                           [result](Outcome outcome) { result->set_value(outcome); });
    time.settle();
    EXPECT_EQ(bodies.starts().size(), 1u);
    time.advance(4);
    auto starts = bodies.starts();
    ASSERT_EQ(starts.size(), 3u);
    // Each candidate waits 2 seconds longer than the one before it, which gives starts at 0, 2 and
    // 4.
    EXPECT_EQ(starts["a"] - start, 0);
    EXPECT_EQ(starts["b"] - start, 2);
    EXPECT_EQ(starts["c"] - start, 4);

    // The last candidate ends first. Its rewritten page is kept as the result, and the two missing
    // answers that follow do not replace it.
    bodies.end("c", Outcome::rewritten());
    bodies.end("a", Outcome::noAnswer());
    bodies.end("b", Outcome::noAnswer());
    EXPECT_EQ(future.get(), Outcome::rewritten());
}

TEST_F(EchoServices, RaceWinnerWakesSleepersAndWaitsForAskingBodies) {
    HeldBodies bodies;
    auto result = std::make_shared<std::promise<Outcome>>();
    auto future = result->get_future();
    SiteProbe::firstAnswer(candidates({"a", "b", "c", "d"}), 2, bodies.body(),
                           [result](Outcome outcome) { result->set_value(outcome); });
    // At 2 seconds a and b have started, while c is due at 4 and d at 6.
    time.advance(2);
    bodies.end("b", Outcome::echo("203.0.113.9"));
    time.settle();
    // A wait of zero seconds tests whether the result is there without blocking. It must still be
    // missing, although b already has an address.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a is still asking";
    // The trace page from a arrives after the winner and does not displace it, even though a comes
    // first in the list.
    bodies.end("a", Outcome::siteTrace("198.51.100.7"));
    EXPECT_EQ(future.get(), Outcome::echo("203.0.113.9"));
    // This passes both 4 and 6 seconds, so c and d would have started by now if the win had not
    // called them off.
    time.advance(10);
    EXPECT_EQ(bodies.starts().size(), 2u) << "the sleepers never asked";
}

TEST_F(EchoServices, RaceOfOneRunsItsBodyDirectly) {
    HeldBodies bodies;
    auto result = std::make_shared<std::promise<Outcome>>();
    SiteProbe::firstAnswer(candidates({"a"}), 2, bodies.body(),
                           [result](Outcome outcome) { result->set_value(outcome); });
    // Checked without letting time settle first: a lone candidate has to start within the call
    // itself.
    EXPECT_EQ(bodies.starts().size(), 1u);
    bodies.end("a", Outcome::rewritten());
    EXPECT_EQ(result->get_future().get(), Outcome::rewritten());

    auto none = await<Outcome>([](std::function<void(Outcome)> done) {
        // An empty race must still report an outcome, or await would block. HeldBodies can't serve
        // here because it reads the first echo of its candidate, so this body tests for an empty
        // one.
        SiteProbe::firstAnswer({}, 0,
                               [](const std::vector<Echo>& candidate, std::function<void(Outcome)> end) {
                                   end(candidate.empty() ? Outcome::noAnswer() : Outcome::rewritten());
                               },
                               done);
    });
    EXPECT_EQ(none, Outcome::noAnswer());
}

}  // namespace
}  // namespace fenwarden
