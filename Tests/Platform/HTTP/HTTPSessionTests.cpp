/*
 * Tests HTTPSession against local HTTPS servers whose handlers script each answer. The helpers
 * `get` and `post` turn the asynchronous calls into blocking ones: they start a request, wait for
 * its completion and return what was collected. Most sessions are set to accept the authority of
 * one test server, so connections to it pass the certificate check. The remaining tests cover how
 * failures are sorted into kinds and how URLs are split, which takes no server.
 */
#include "Platform/HTTP/HTTPSession.h"

#include <future>
#include <optional>
#include <string>

#include <cerrno>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "Platform/HTTP/URLParts.h"
#include "Support/HTTPSServer.h"

namespace {

using platform::HTTPError;
using platform::HTTPResponse;
using platform::HTTPSession;
using testsupport::HTTPSServer;
using testsupport::httpAnswer;
using testsupport::requestPath;

// What one GET left behind. `response` stays empty when no final head arrived, and `error` stays
// empty when the transfer completed.
struct Transfer {
    std::optional<HTTPResponse> response;
    std::string body;
    std::optional<HTTPError> error;
};

// Runs one GET and waits for its completion; `limit` stops the body there.
Transfer get(HTTPSession& session, const std::string& url, size_t limit = SIZE_MAX) {
    // Held by the stream's callbacks as well as by this function, so the collected data lives as
    // long as any of them.
    auto transfer = std::make_shared<Transfer>();
    platform::HTTPStream stream;
    stream.response = [transfer](const HTTPResponse& response) {
        transfer->response = response;
        return true;
    };
    stream.data = [transfer, limit](platform::ByteSpan piece) {
        transfer->body.append(platform::asText(piece));
        // The piece is appended before the size is checked, so the body can end up longer than
        // `limit` by part of a piece. Returning false tells the session to stop.
        return transfer->body.size() < limit;
    };
    std::promise<void> ended;
    session.get({url, {{"User-Agent", "tests"}}}, stream, platform::DispatchQueue("http-test"),
                [&, transfer](std::optional<HTTPError> error) {
                    transfer->error = std::move(error);
                    ended.set_value();
                });
    ended.get_future().wait();
    return *transfer;
}

std::shared_ptr<HTTPSession> sessionTrusting(const HTTPSServer& server) {
    HTTPSession::Configuration configuration;
    // Makes the session accept certificates issued by this server's authority.
    configuration.authorityFileForTest = server.authorityFile();
    return HTTPSession::ephemeral(configuration);
}

TEST(HTTPSessionTest, StreamsTheBodyAndStopsWhenTheReceiverHasEnough) {
    HTTPSServer server([](const std::string& request, const HTTPSServer::Send& send) {
        if (requestPath(request) == "/small") {
            send(httpAnswer(200, "", "a.example\n"));
            return;
        }
        // Without a length, until the client leaves.
        if (!send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
        const std::string block(64 * 1024, '#');
        // At most 1000 blocks of 65,536 bytes, 65,536,000 in all, so a client that fails to stop
        // still ends the test. The loop leaves early once a send fails because the client has
        // gone.
        for (int sent = 0; sent < 1000 && send(block); ++sent) {
        }
    });
    auto session = sessionTrusting(server);

    auto small = get(*session, server.url("/small"));
    EXPECT_EQ(small.error, std::nullopt);
    EXPECT_EQ(small.response, (HTTPResponse{200, 10}));
    EXPECT_EQ(small.body, "a.example\n");

    auto endless = get(*session, server.url("/endless"), 1'000'000);
    // Stopping early is reported as an error, though the head and the bytes received until then
    // are kept.
    ASSERT_TRUE(endless.error);
    EXPECT_EQ(endless.response, (HTTPResponse{200, std::nullopt}));
    EXPECT_GE(endless.body.size(), 1'000'000u);
    // The whole body would be 65,536,000 bytes, so staying below 64,000,000 shows that the
    // transfer was cut short.
    EXPECT_LT(endless.body.size(), 64'000'000u);
}

TEST(HTTPSessionTest, OtherSchemesAreRefusedBeforeAnyConnection) {
    HTTPSServer server([](const std::string&, const HTTPSServer::Send& send) { send(httpAnswer(200, "", "x")); });
    auto session = sessionTrusting(server);
    std::string plain = server.url("/");
    // Replaces the five letters of "https" and keeps host and port, so the plain URL still points
    // at the running server and a connection attempt would be counted.
    plain.replace(0, 5, "http");
    for (const auto& url : {plain, std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/")}) {
        SCOPED_TRACE(url);
        auto refused = get(*session, url);
        EXPECT_TRUE(refused.error);
        EXPECT_FALSE(refused.response);
    }
    EXPECT_EQ(server.accepted(), 0u);
}

TEST(HTTPSessionTest, RedirectsOnlyToHTTPSAndAtMostTen) {
    // The handler needs the server's own URL, but the server is constructed from the handler. The
    // pointer is captured by reference and set before the first request, so the handler sees the
    // finished server.
    HTTPSServer* self = nullptr;
    HTTPSServer server([&self](const std::string& request, const HTTPSServer::Send& send) {
        std::string path = requestPath(request);
        if (path == "/to-http") {
            std::string target = self->url("/end");
            target.replace(0, 5, "http");
            send(httpAnswer(302, "Location: " + target + "\r\n", ""));
        } else if (path.starts_with("/hop/")) {
            // The number is how many hops follow this one: "/hop/9" leads through 8, 7 and so on
            // to "/hop/0" and then "/end", which makes ten redirects. "/hop/10" makes eleven.
            int left = std::stoi(path.substr(5));
            const std::string next = left == 0 ? "/end" : "/hop/" + std::to_string(left - 1);
            send(httpAnswer(302, "Location: " + self->url(next) + "\r\n", "moved"));
        } else {
            send(httpAnswer(200, "", "arrived"));
        }
    });
    self = &server;
    auto session = sessionTrusting(server);

    auto toHTTP = get(*session, server.url("/to-http"));
    EXPECT_TRUE(toHTTP.error);
    EXPECT_EQ(toHTTP.body, "");

    auto ten = get(*session, server.url("/hop/9"));  // ten redirects
    EXPECT_EQ(ten.error, std::nullopt);
    EXPECT_EQ(ten.response, (HTTPResponse{200, 7}));
    // Each redirect carries the body "moved". Neither that text nor its length may show up in the
    // result, which belongs to the final answer alone.
    EXPECT_EQ(ten.body, "arrived");

    auto eleven = get(*session, server.url("/hop/10"));
    EXPECT_TRUE(eleven.error);
    // The chain breaks off at a redirect, whose own body must not be handed out as if it were the
    // answer.
    EXPECT_EQ(eleven.body, "");
}

TEST(HTTPSessionTest, RetryAfterIsTheFinalResponses) {
    HTTPSServer* self = nullptr;
    HTTPSServer server([&self](const std::string& request, const HTTPSServer::Send& send) {
        std::string path = requestPath(request);
        if (path == "/moved") {
            // The redirect has a Retry-After of its own, so a session that keeps the first value
            // it meets would report "1" instead of "120".
            send(httpAnswer(302, "Retry-After: 1\r\nLocation: " + self->url("/busy") + "\r\n", ""));
        } else if (path == "/busy") {
            // The lower-case name and the spaces around the value check that header names match in
            // any case and that the value is trimmed.
            send(httpAnswer(429, "retry-after:  120 \r\n", "slow down"));
        } else {
            send(httpAnswer(200, "", "fine"));
        }
    });
    self = &server;
    auto session = sessionTrusting(server);

    auto busy = get(*session, server.url("/moved"));
    // A 429 is a complete answer, so it arrives as a response and not as an error.
    EXPECT_EQ(busy.error, std::nullopt);
    EXPECT_EQ(busy.response, (HTTPResponse{429, 9, "120"}));
    // Same session, next request: the earlier "120" must not carry over to an answer without the
    // header.
    EXPECT_EQ(get(*session, server.url("/fine")).response, (HTTPResponse{200, 4, std::nullopt}));
}

TEST(HTTPSessionTest, AnUntrustedCertificateIsRefused) {
    HTTPSServer trusted([](const std::string&, const HTTPSServer::Send& send) { send(httpAnswer(200, "", "x")); });
    HTTPSServer untrusted([](const std::string&, const HTTPSServer::Send& send) { send(httpAnswer(200, "", "x")); },
                          /*trusted=*/false);
    // The session knows just the first server's authority, so the second one fails in the TLS
    // handshake, before there is any head to report.
    auto session = sessionTrusting(trusted);
    auto refused = get(*session, untrusted.url("/"));
    ASSERT_TRUE(refused.error);
    EXPECT_FALSE(refused.response);
    EXPECT_FALSE(refused.error->message.empty());
}

TEST(HTTPSessionTest, TimeOutsOfTheSession) {
    // Compares the whole configuration, so a change to any default shows up here.
    EXPECT_EQ(HTTPSession::ephemeral()->configuration(), (HTTPSession::Configuration{20, 60, 10, std::nullopt, std::nullopt}));
}

struct Posted {
    std::optional<HTTPResponse> response;
    std::optional<HTTPError> error;
};

Posted post(HTTPSession& session, const std::string& url, std::string body) {
    // Captured by reference below; `get()` on the future keeps this frame alive until the
    // completion has run.
    std::promise<Posted> ended;
    session.post({url, {{"Content-Type", "text/plain"}}}, std::move(body), platform::DispatchQueue("http-test"),
                 [&](std::optional<HTTPResponse> response, std::optional<HTTPError> error) {
                     ended.set_value({std::move(response), std::move(error)});
                 });
    return ended.get_future().get();
}

TEST(HTTPSessionTest, PostSendsTheWholeBodyAndEndsWithTheHead) {
    HTTPSServer* self = nullptr;
    std::string received;
    HTTPSServer server([&](const std::string& request, const HTTPSServer::Send& send) {
        const std::string path = requestPath(request);
        if (path == "/to-http") {
            std::string target = self->url("/end");
            target.replace(0, 5, "http");
            send(httpAnswer(301, "Location: " + target + "\r\n", ""));
        } else if (path == "/huge") {
            // Ten megabytes that nobody reads.
            if (!send("HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n")) return;
            const std::string block(64 * 1024, '#');
            // 160 blocks of 65,536 bytes are exactly the 10,485,760 announced in the head. The
            // loop ends sooner when the client closes.
            for (int sent = 0; sent < 160 && send(block); ++sent) {
            }
        } else {
            received = request;
            send(httpAnswer(201, "", "created"));
        }
    });
    self = &server;
    auto session = sessionTrusting(server);

    const std::string body(5000, 'b');  // longer than an "Expect: 100-continue" would wait for
    auto created = post(*session, server.url("/api"), body);
    EXPECT_EQ(created.error, std::nullopt);
    ASSERT_TRUE(created.response);
    EXPECT_EQ(created.response->status, 201);
    EXPECT_TRUE(received.starts_with("POST /api HTTP/1.1\r\n"));
    EXPECT_NE(received.find("Content-Type: text/plain\r\n"), std::string::npos);
    EXPECT_EQ(testsupport::requestBody(received), body);

    // The head is enough for `post` to succeed: the length comes from Content-Length, and leaving
    // the body unread is no error here, unlike the early stop of a GET.
    auto huge = post(*session, server.url("/huge"), "x");
    EXPECT_EQ(huge.error, std::nullopt);
    EXPECT_EQ(huge.response, (HTTPResponse{200, 10485760}));

    auto toHTTP = post(*session, server.url("/to-http"), "x");
    EXPECT_FALSE(toHTTP.response);
    ASSERT_TRUE(toHTTP.error);
    // A refused redirect says nothing about the network, so it must not count as being offline.
    EXPECT_FALSE(toHTTP.error->offline());
}

TEST(HTTPSessionTest, ErrorKindsFromLibcurlAndTheSocket) {
    using Kind = HTTPError::Kind;
    struct Case {
        long code;
        int socketError;
        Kind kind;
    };
    // The socket error matters just for CURLE_COULDNT_CONNECT, and there ENETUNREACH means no
    // connection. The same ENETUNREACH beside a time-out gives `other`, as do a refused connection
    // and a single unreachable host.
    const Case cases[] = {
        {CURLE_COULDNT_RESOLVE_HOST, 0, Kind::cannotFindHost},
        {CURLE_COULDNT_CONNECT, ENETUNREACH, Kind::notConnected},
        {CURLE_COULDNT_CONNECT, ECONNREFUSED, Kind::other},
        {CURLE_COULDNT_CONNECT, EHOSTUNREACH, Kind::other},
        {CURLE_OPERATION_TIMEDOUT, ENETUNREACH, Kind::other},
        {CURLE_SSL_CONNECT_ERROR, 0, Kind::other},
    };
    for (const auto& [code, socketError, kind] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(HTTPError::kindOf(code, socketError), kind);
        // Both kinds other than `other` count as offline.
        EXPECT_EQ((HTTPError{"", kind, code}.offline()), kind != Kind::other);
    }
}

TEST(HTTPSessionTest, AClosedPortIsNoAnswerButNotOffline) {
    uint16_t port = 0;
    // The listener reports its port through the reference. Closing it leaves a port number that
    // was just free to use, so a connection there is refused by the machine itself.
    const int listener = testsupport::loopbackListener(port);
    ::close(listener);  // nothing listens there now
    auto session = HTTPSession::ephemeral();
    auto refused = post(*session, "https://127.0.0.1:" + std::to_string(port) + "/", "x");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, CURLE_COULDNT_CONNECT);
    EXPECT_EQ(refused.error->kind, HTTPError::Kind::other);
}

TEST(URLPartsTest, ReadsSchemeAndHost) {
    struct Case {
        const char* text;
        std::optional<platform::URLParts> parts;
    };
    const Case cases[] = {
        {"https://lists.example/a.txt", platform::URLParts{"https", "lists.example"}},
        {"HTTPS://X", platform::URLParts{"https", "X"}},
        {"http://lists.example/", platform::URLParts{"http", "lists.example"}},
        {"file:///etc/passwd", platform::URLParts{"file", std::nullopt}},
        {"https://", std::nullopt},
        {" https://x ", std::nullopt},
        {"lists.example", std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.text);
        EXPECT_EQ(platform::parseURL(each.text), each.parts);
    }
}

}  // namespace
