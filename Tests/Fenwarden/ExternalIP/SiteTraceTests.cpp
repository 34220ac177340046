/*
 * Covers reading a site's own address from its trace page and remembering hosts that have no
 * useful one. A request goes through the fake session; a definite answer without a public address
 * marks the host with the current time, and a marked host isn't asked again until the mark is a
 * day old. The fixture keeps clock, marks and session under the test's control.
 */
#include "Fenwarden/ExternalIP/SiteTrace.h"

#include <future>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/Support/RequestMemoryScope.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/Platform/FakeHTTPSession.h"

namespace {

using Marks = std::map<std::string, platform::Date>;
using Script = platform::FakeHTTPSession::Script;

const std::string traceURL = "https://a.example/cdn-cgi/trace";

class SiteTraceTest : public testing::Test {
protected:
    // Turns the callback into a return value by blocking on a future. The callback has to come
    // exactly once: without it the test hangs, and a second set_value() would throw.
    std::optional<std::string> trace(const std::string& host = "a.example") {
        std::promise<std::optional<std::string>> result;
        fenwarden::traceSite(session, host, [&](std::optional<std::string> address) { result.set_value(address); });
        return result.get_future().get();
    }

    void answer(Script script) { session.answer(traceURL, std::move(script)); }
    // A successful response whose body arrives as a single chunk.
    static Script page(const std::string& text) { return Script(platform::HTTPResponse{200}, {text}); }
    Marks marks() { return memory.snapshot().noTrace; }
    size_t asked() const { return session.requests().size(); }

    platform::ManualTimeScope time;
    testsupport::RequestMemoryScope memory;
    platform::FakeHTTPSession session;
};

TEST_F(SiteTraceTest, APrivateAddressMarksTheHostForADay) {
    answer(page("fl=12f\nh=a.example\nip=10.1.2.3\nts=1700000000.1\n"));
    const platform::Date markedAt = platform::now();
    EXPECT_EQ(trace(), std::nullopt);
    EXPECT_EQ(marks(), (Marks{{"a.example", markedAt}}));
    EXPECT_EQ(session.requests().at(0).url, traceURL);

    // One second short of the 86400 in a day: the mark still holds, so there is no answer and no
    // second request.
    time.advance(86399);
    EXPECT_EQ(trace(), std::nullopt);
    EXPECT_EQ(asked(), 1u);

    // At exactly 86400 seconds the mark no longer counts. The host is asked again, and a public
    // address removes its mark.
    time.advance(1);
    answer(page("ip=203.0.113.7\n"));
    EXPECT_EQ(trace(), "203.0.113.7");
    EXPECT_EQ(asked(), 2u);
    EXPECT_EQ(marks(), Marks{});
}

TEST_F(SiteTraceTest, OnlyDefiniteAnswersMark) {
    struct Case {
        const char* name;
        Script script;
        bool marks;
        std::optional<std::string> address = std::nullopt;
    };
    // Failed transfers, 500 and 429 may be different next time, so they leave no mark. A 404, an
    // unfollowed redirect or a readable page without an address is definite. The 8192 filler
    // characters push the ip line beyond the part that is read, so that page counts as having
    // none. Broken UTF-8 elsewhere on the page doesn't hide a valid ip line.
    const Case cases[] = {
        {"failed transfer", Script(std::nullopt, {}, platform::HTTPError{"Could not connect"}), false},
        {"500", Script(platform::HTTPResponse{500}), false},
        {"429", Script(platform::HTTPResponse{429}), false},
        {"404", Script(platform::HTTPResponse{404}), true},
        {"301 not followed", Script(platform::HTTPResponse{301}), true},
        {"no ip line", page("fl=1\nh=a.example\n"), true},
        {"address past the read part", page(std::string(8192, '#') + "\nip=203.0.113.7\n"), true},
        {"invalid UTF-8 before the line", page("\xC3\x28\xFF\nip=203.0.113.7\n"), false, "203.0.113.7"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // All rows use the same host, so a mark left by one row would keep the next from being
        // asked.
        memory.reset();
        answer(each.script);
        EXPECT_EQ(trace(), each.address);
        EXPECT_EQ(marks().size(), each.marks ? 1u : 0u);
    }
}

}  // namespace
