/*
 * Tests how long answers about echo services are remembered and how requests for them are shared.
 * RequestMemory is checked directly by passing it instants, so no time has to pass. Requests is
 * run on manual time with HeldChecks standing in for the real check and Results collecting what
 * callers are told. Those tests follow one pattern: call, settle, look, answer, settle, look
 * again.
 */
#include "FilterExtension/Records/SiteProbe/RequestMemory.h"

#include <gtest/gtest.h>

#include <mutex>

#include "Platform/Dispatch/ManualTimeScope.h"

namespace fenwarden {
namespace {

using platform::Date;
using Verdict = Requests::Verdict;
// An arbitrary fixed instant; the tests only use distances from it.
constexpr Date t{800000000};

TEST(RequestMemory, VerdictsStayFreshForAnHourOrFiveMinutes) {
    struct Case {
        bool works;
        double age;
        Verdict verdict;
    };
    // A good verdict holds for 3600 seconds and a bad one for 300, the end itself excluded.
    // Negative ages stand for a clock that was set back: the verdict then still counts as fresh.
    const Case cases[] = {
        {true, 3599, true}, {true, 3600, std::nullopt}, {false, 299, false}, {false, 300, std::nullopt},
        {true, -7200, true}, {false, -7200, false},
    };
    for (const auto& c : cases) {
        RequestMemory memory;
        memory.echoes["echo.test"] = {c.works, t};
        EXPECT_EQ(memory.echoVerdict("echo.test", t.adding(c.age)), c.verdict) << c.works << " " << c.age;
    }
    EXPECT_EQ(RequestMemory().echoVerdict("echo.test", t), std::nullopt);
}

TEST(RequestMemory, PausesByTheHintHeldToItsBounds) {
    struct Case {
        std::optional<std::string> hint;
        double seconds;
    };
    // A number is held between 60 and 3600 seconds, so "5" becomes 60 and "inf" becomes 3600.
    // Anything that is not wholly a decimal number, such as a date, "12abc" or "0x20", gives the
    // default of 600, and so does "nan", which no bounds could hold.
    const Case cases[] = {
        {"120", 120},     {"5", 60},      {"86400", 3600}, {std::nullopt, 600},
        {"soon", 600},    {" 120 ", 120}, {"90.5", 90.5},  {"Wed, 21 Oct 2015 07:28:00 GMT", 600},
        {"", 600},        {"+200", 200},  {"-5", 60},      {"nan", 600},
        {"inf", 3600},    {"1e3", 1000},  {"12abc", 600},  {"+-5", 600},
        {"\t300\n", 300}, {"0x20", 600},
    };
    for (const auto& c : cases) {
        RequestMemory memory;
        memory.pause("echo.test", c.hint, t);
        EXPECT_EQ(memory.pausedUntil["echo.test"], t.adding(c.seconds)) << c.hint.value_or("(none)");
    }
}

TEST(RequestMemory, ALaterShorterPauseReplacesAndAPastOneStopsNothing) {
    RequestMemory memory;
    memory.pause("echo.test", "3000", t);
    // The later call wins even though it ends sooner: the pause runs to 100 seconds, not 3000.
    memory.pause("echo.test", "100", t);
    EXPECT_EQ(memory.pausedUntil["echo.test"], t.adding(100));
    EXPECT_TRUE(memory.isPaused("echo.test", t.adding(99)));
    // The end does not belong to the pause, so a request at exactly 100 seconds may go out.
    EXPECT_FALSE(memory.isPaused("echo.test", t.adding(100)));
    EXPECT_EQ(memory.pausedUntil.size(), 1u);
    EXPECT_FALSE(memory.isPaused("other.test", t));
}

// A check that the test answers when it wants.
class HeldChecks {
public:
    // The returned function refers to this object, which therefore has to outlive the Requests
    // using it; the tests declare it first. It only stores the completion, so a check stays open
    // until answer().
    Requests::Check check() {
        return [this](const Echo& echo, std::function<void(Verdict)> completion) {
            std::lock_guard guard(lock);
            started.push_back(echo.host);
            pending.push_back(std::move(completion));
        };
    }
    size_t startedCount() {
        std::lock_guard guard(lock);
        return started.size();
    }
    // Takes the waiting completions out under the lock but calls them without it, since one that
    // led to a new check would lock again. Each is called once.
    void answer(Verdict verdict) {
        std::vector<std::function<void(Verdict)>> answering;
        {
            std::lock_guard guard(lock);
            answering.swap(pending);
        }
        for (auto& completion : answering) completion(verdict);
    }

private:
    std::mutex lock;
    std::vector<std::string> started;
    std::vector<std::function<void(Verdict)>> pending;
};

class Results {
public:
    std::function<void(Verdict)> add() {
        return [this](Verdict verdict) {
            std::lock_guard guard(lock);
            verdicts.push_back(verdict);
        };
    }
    // Empties the list, so every expectation sees only the verdicts since the last look.
    std::vector<Verdict> taken() {
        std::lock_guard guard(lock);
        return std::exchange(verdicts, {});
    }

private:
    std::mutex lock;
    std::vector<Verdict> verdicts;
};

const Echo service{"echo.test", "Test", "/cdn-cgi/trace"};

TEST(Requests, ConcurrentCallersShareOneCheck) {
    platform::ManualTimeScope time;
    HeldChecks checks;
    Requests requests(checks.check());
    Results results;
    // All ten calls are made before any answer exists, so nine of them have to join the check that
    // the first one started.
    for (int call = 0; call < 10; ++call) requests.echoWorks(service, results.add());
    time.settle();
    EXPECT_EQ(checks.startedCount(), 1u);
    EXPECT_TRUE(results.taken().empty());

    checks.answer(true);
    time.settle();
    EXPECT_EQ(results.taken(), std::vector<Verdict>(10, true));

    // An eleventh call after the answer is served from memory, and the count of checks stays at 1.
    requests.echoWorks(service, results.add());
    time.settle();
    EXPECT_EQ(checks.startedCount(), 1u);
    EXPECT_EQ(results.taken(), std::vector<Verdict>{true});
}

TEST(Requests, RemembersVerdictsFromTheirArrivalAndNoVerdictNotAtAll) {
    platform::ManualTimeScope time;
    HeldChecks checks;
    Requests requests(checks.check());
    Results results;

    requests.echoWorks(service, results.add());
    time.settle();
    // The caller is told that there is no verdict, but the next call has to check again.
    checks.answer(std::nullopt);
    time.settle();
    requests.echoWorks(service, results.add());
    time.settle();
    EXPECT_EQ(checks.startedCount(), 2u) << "no verdict is not remembered";

    time.advance(100);  // the answer arrives later than the call
    checks.answer(true);
    time.settle();
    EXPECT_EQ(results.taken(), (std::vector<Verdict>{std::nullopt, true}));

    // Asks again after `seconds` and answers how many checks have started.
    const auto checksAfter = [&](double seconds) {
        time.advance(seconds);
        requests.echoWorks(service, results.add());
        time.settle();
        return checks.startedCount();
    };
    // The second check was called 100 seconds before its answer. Counted from the call, the
    // verdict would now be 3699 seconds old and stale; counted from the answer, it is still fresh.
    EXPECT_EQ(checksAfter(3599), 2u);
    EXPECT_EQ(checksAfter(1), 3u);
    checks.answer(false);
    time.settle();
    // The first value came from memory at 3599 seconds, the second from the third check.
    EXPECT_EQ(results.taken(), (std::vector<Verdict>{true, false}));

    // The same edge for a bad verdict: remembered at 299 seconds, asked again at 300.
    EXPECT_EQ(checksAfter(299), 3u);
    EXPECT_EQ(checksAfter(1), 4u);
    checks.answer(true);
    time.settle();
    EXPECT_EQ(results.taken(), (std::vector<Verdict>{false, true}));
}

}  // namespace
}  // namespace fenwarden
