/*
 * Runs fetchHTTPS over real connections to a local HTTPS server and checks the result, the number
 * of connections opened and the pause kept for the host. The request path selects the scripted
 * answer in serve(), which also keeps the request text for the header checks. fetch() turns the
 * callback into a blocking call, so a test reads from top to bottom. The clock belongs to the
 * fixture, which lets the pause test move time by hand.
 */
#include "Fenwarden/ExternalIP/FetchHTTPS.h"

#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "Fenwarden/Support/RequestMemoryScope.h"
#include "Platform/Dispatch/ManualTimeScope.h"
#include "Support/HTTPSServer.h"

namespace {

using fenwarden::FetchResult;
using testsupport::HTTPSServer;
using testsupport::httpAnswer;
using testsupport::requestPath;

FetchResult data(const std::string& text) { return FetchResult::data(platform::Bytes(text.begin(), text.end())); }

class FetchHTTPSTest : public testing::Test {
protected:
    // The handler uses serverCancel, lock and lastRequest, so these are declared before the
    // server: they exist before it can call serve() and are destroyed after it.
    FetchHTTPSTest()
        : server([this](const std::string& request, const HTTPSServer::Send& send) { serve(request, send); }) {
        platform::HTTPSession::Configuration configuration;
        configuration.idleTimeout = 6;
        configuration.resourceTimeout = 10;
        configuration.authorityFileForTest = server.authorityFile();
        session = platform::HTTPSession::ephemeral(configuration);
    }

    FetchResult fetch(const std::string& url, size_t maxBytes = 100'000,
                      platform::CancelToken cancel = platform::CancelToken()) {
        std::promise<FetchResult> result;
        // The callback refers to the local promise, which get() keeps alive until the answer is
        // there. It must come exactly once: with no call the test hangs, and a second set_value
        // throws.
        fenwarden::fetchHTTPS(*session, url, maxBytes, cancel, [&](FetchResult fetched) { result.set_value(fetched); });
        return result.get_future().get();
    }

    std::string httpsURL(const std::string& path) const { return server.url(path); }

    void serve(const std::string& request, const HTTPSServer::Send& send) {
        const std::string path = requestPath(request);
        {
            // Held for the assignment only; an endless body sent under the lock would block a test
            // that wants to read lastRequest.
            std::lock_guard guard(lock);
            lastRequest = request;
        }
        if (path == "/empty") return void(send(httpAnswer(200, "", "")));
        if (path == "/missing") return void(send(httpAnswer(404, "", "not here")));
        if (path == "/broken") return void(send(httpAnswer(500, "", "oops")));
        if (path == "/to-https") return void(send(httpAnswer(302, "Location: " + httpsURL("/empty") + "\r\n", "")));
        if (path == "/to-http") {
            std::string target = httpsURL("/empty");
            target.replace(0, 5, "http");
            return void(send(httpAnswer(301, "Location: " + target + "\r\n", "")));
        }
        // Points at itself, so only the client's own redirect limit ends the chain.
        if (path == "/loop") return void(send(httpAnswer(302, "Location: " + httpsURL("/loop") + "\r\n", "")));
        if (path.starts_with("/busy/")) {
            const std::string hint = path.substr(6);
            std::string header = hint == "none" ? "" : "Retry-After: " + hint + "\r\n";
            // A space would end the path in the request line, so the tests write "_" for it:
            // "Wed,_21_Oct" is sent as "Wed, 21 Oct".
            for (auto& c : header)
                if (c == '_') c = ' ';
            return void(send(httpAnswer(429, header, "slow down")));
        }
        // Without a length, until the client leaves; "/cancelled" is cancelled
        // by the server once the client has the first block.
        if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
        const std::string block(16 * 1024, '#');
        // At most 4000 blocks of 16,384 bytes, 65,536,000 in all, which is more than any cap used
        // here. A failed send ends the loop early.
        for (int sent = 0; sent < 4000 && send(block); ++sent) {
            // By now two blocks, 32,768 bytes, are sent, far below that test's cap of 10,000,000,
            // so the cap cannot end the fetch first.
            if (path == "/cancelled" && sent == 1) serverCancel.cancel();
        }
    }

    platform::ManualTimeScope time;
    testsupport::RequestMemoryScope memory;
    platform::CancelToken serverCancel;
    std::mutex lock;
    std::string lastRequest;  // under `lock`
    HTTPSServer server;
    std::shared_ptr<platform::HTTPSession> session;
};

TEST_F(FetchHTTPSTest, Outcomes) {
    std::string plain = httpsURL("/empty");
    plain.replace(0, 5, "http");
    std::string capitals = httpsURL("/empty");
    capitals.replace(0, 5, "HTTPS");
    struct Case {
        const char* name;
        std::string url;
        FetchResult expected;
        size_t connections;  // that the fetch opens
    };
    // Each request takes a connection of its own: the loop's 11 are the first request and ten
    // redirects. The rows with 0 must be refused before connecting. A 404 or 500 must not pause
    // the host, or the rows after it would open no connection.
    const Case cases[] = {
        {"200 with an empty body", httpsURL("/empty"), data(""), 1},
        {"404", httpsURL("/missing"), FetchResult::statusCode(404), 1},
        {"500", httpsURL("/broken"), FetchResult::failed(), 1},
        {"redirect to https", httpsURL("/to-https"), data(""), 2},
        {"redirect to http", httpsURL("/to-http"), FetchResult::failed(), 1},
        {"endless redirects", httpsURL("/loop"), FetchResult::failed(), 11},
        {"http", plain, FetchResult::failed(), 0},
        {"HTTPS in capitals", capitals, FetchResult::failed(), 0},
        {"no host", "https:///empty", FetchResult::failed(), 0},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const size_t before = server.accepted();
        EXPECT_EQ(fetch(each.url), each.expected);
        EXPECT_EQ(server.accepted() - before, each.connections);
    }
}

TEST_F(FetchHTTPSTest, ShortTimeOutsNoCacheAndTheBrowsersAgent) {
    EXPECT_EQ(fenwarden::fetchSession()->configuration(),
              (platform::HTTPSession::Configuration{6, 10, 10, std::nullopt, std::nullopt}));
    fetch(httpsURL("/empty"));
    std::lock_guard guard(lock);
    // The line breaks on both sides make this match a whole header line, not a part of a longer
    // value.
    EXPECT_NE(lastRequest.find("\r\nUser-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)\r\n"),
              std::string::npos);
    EXPECT_NE(lastRequest.find("\r\nCache-Control: no-cache\r\n"), std::string::npos);
}

TEST_F(FetchHTTPSTest, AnEndlessBodyEndsAtTheCapAsData) {
    const FetchResult capped = fetch(httpsURL("/endless"), 100'000);
    ASSERT_EQ(capped.kind, FetchResult::Kind::data);
    // Six whole blocks give 98,304 bytes and the seventh adds 1,696: the body is cut in the middle
    // of a block.
    EXPECT_EQ(capped.body, platform::Bytes(100'000, '#'));
}

TEST_F(FetchHTTPSTest, ACancelledFetchFails) {
    EXPECT_EQ(fetch(httpsURL("/cancelled"), 10'000'000, serverCancel), FetchResult::failed());
    ASSERT_TRUE(serverCancel.isCancelled());

    const size_t before = server.accepted();
    // A token cancelled beforehand stops the fetch before it connects.
    EXPECT_EQ(fetch(httpsURL("/empty"), 100, serverCancel), FetchResult::failed());
    EXPECT_EQ(server.accepted(), before);
}

TEST_F(FetchHTTPSTest, RetryAfter) {
    struct Case {
        const char* hint;
        double pause;
    };
    // Numbers are held between 60 and 3600 seconds; no hint, a date or a word gives 600. Keep "90"
    // last, since the steps after the loop rely on its pause.
    const Case cases[] = {
        {"5", 60}, {"7200", 3600}, {"none", 600}, {"Wed,_21_Oct_2015_07:28:00_GMT", 600}, {"soon", 600}, {"90", 90},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.hint);
        // Without this the pause from the row before would fail the fetch before the server could
        // send the next hint.
        memory.reset();
        EXPECT_EQ(fetch(httpsURL(std::string("/busy/") + each.hint)), FetchResult::failed());
        EXPECT_EQ(memory.snapshot().pausedUntil, (std::map<std::string, platform::Date>{
                                                     {"127.0.0.1", platform::now().adding(each.pause)}}));
    }

    // Paused for 90 s: nobody is asked until then.
    const size_t before = server.accepted();
    // The pause belongs to the host, so it also stops "/empty", a path that was never busy.
    time.advance(89.9);
    EXPECT_EQ(fetch(httpsURL("/empty")), FetchResult::failed());
    EXPECT_EQ(server.accepted(), before);
    time.advance(0.1);
    EXPECT_EQ(fetch(httpsURL("/empty")), data(""));
    EXPECT_EQ(server.accepted(), before + 1);
}

}  // namespace
