/*
 * Checks how a problem report is posted and how the outcome becomes an `Answer`. Several tests
 * send real requests to a local HTTPS server through `postTo`, which builds a session and a poster
 * and then waits on the test's clock until the answer is in. The rest hand `supportAnswer` a
 * made-up response or error, or read the limits of the session the application uses. Log lines are
 * checked too, as they record the error's number, which the answer itself leaves out.
 */
#include "Fenwarden/SupportReport/SupportPost.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Fenwarden/Core/AppInfo.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Data/JSON.h"
#include "Platform/Logging/LogCapture.h"
#include "Support/HTTPSServer.h"
#include "Support/Numbered.h"

namespace {

using fenwarden::SupportForm;
using Answer = SupportForm::Answer;
using platform::HTTPError;
using platform::HTTPResponse;
using testsupport::HTTPSServer;
using testsupport::numbered;

// Posts `fields` to the server's root and waits on the main queue for the answer.
Answer postTo(const std::string& base, const std::filesystem::path& authority, SupportForm::Fields fields,
              testsupport::AppTestTime& time) {
    platform::HTTPSession::Configuration configuration;
    // The session is given the server's own authority file, since the test server's certificate
    // comes from no public authority.
    configuration.authorityFileForTest = authority;
    auto poster = fenwarden::supportPoster(platform::HTTPSession::ephemeral(configuration),
                                           *fenwarden::parseWebAddress(base));
    std::optional<Answer> answer;
    poster(std::move(fields), [&](Answer given) { answer = given; });
    EXPECT_TRUE(time.settleUntil([&] { return answer.has_value(); }));
    // No caller expects `noAnswer(true)`, so a wait that runs out also fails the caller's
    // comparison.
    return answer.value_or(Answer::noAnswer(true));
}

TEST(SupportPostTest, PostsOneJSONObjectOfStrings) {
    testsupport::AppTestTime time;
    // Declared before the server, and so destroyed after it: the handler writes here.
    std::string received;
    HTTPSServer server([&](const std::string& request, const HTTPSServer::Send& send) {
        received = request;
        send(testsupport::httpAnswer(200, "", "thanks"));
    });
    const SupportForm::Fields fields{{"message", "Ünïcode \"quoted\" / slash\n"}, {"report", "{\"a\":1}"}};
    // The base address has a path of its own, and the endpoint is added behind it: `/base/`
    // becomes `/base/api/v1/support`.
    EXPECT_EQ(postTo(server.url("/base/"), server.authorityFile(), fields, time), Answer::accepted());

    EXPECT_TRUE(received.starts_with("POST /base/api/v1/support HTTP/1.1\r\n")) << received;
    EXPECT_NE(received.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(received.find("User-Agent: Fenwarden/" + fenwarden::appVersion() + "\r\n"), std::string::npos);
    const auto body = platform::parseJSON(testsupport::requestBody(received));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, (nlohmann::json{{"message", "Ünïcode \"quoted\" / slash\n"}, {"report", "{\"a\":1}"}}));
}

TEST(SupportPostTest, StatusesBecomeAnswers) {
    testsupport::AppTestTime time;
    HTTPSServer server([](const std::string& request, const HTTPSServer::Send& send) {
        const std::string path = testsupport::requestPath(request);
        // The path itself asks for the status: from `/429/api/v1/support`, three characters after
        // the slash give 429.
        send(testsupport::httpAnswer(std::stoi(path.substr(1, 3)), "", "body"));
    });
    for (int status : {200, 201, 204, 429, 500}) {
        SCOPED_TRACE(status);
        const auto answer = postTo(server.url(numbered("/", status).append(1, '/')), server.authorityFile(), {}, time);
        // 201 and 204 are successes in HTTP, yet here 200 alone counts as accepted.
        EXPECT_EQ(answer, status == 200 ? Answer::accepted() : Answer::status(status));
    }
}

TEST(SupportPostTest, ARedirectToPlainHTTPIsNotFollowedAndAHugeBodyIsNotKept) {
    testsupport::AppTestTime time;
    HTTPSServer server([](const std::string& request, const HTTPSServer::Send& send) {
        if (testsupport::requestPath(request).starts_with("/moved/")) {
            send(testsupport::httpAnswer(301, "Location: http://127.0.0.1:9/api/v1/support\r\n", ""));
        } else {
            // `10 << 20` is 10,485,760 bytes. A body of that size must not turn the 200 into a
            // failure.
            send(testsupport::httpAnswer(200, "", std::string(10 << 20, 'x')));
        }
    });
    EXPECT_EQ(postTo(server.url("/moved/"), server.authorityFile(), {}, time), Answer::noAnswer(false));
    EXPECT_EQ(postTo(server.url("/huge/"), server.authorityFile(), {}, time), Answer::accepted());
}

TEST(SupportPostTest, AClosedPortIsNoAnswerButNotOfflineAndIsLogged) {
    testsupport::AppTestTime time;
    platform::LogCapture log;
    // The listener is opened to obtain a port number and closed at once, so the connection below
    // finds nobody listening.
    uint16_t port = 0;
    ::close(testsupport::loopbackListener(port));
    const auto answer = postTo("https://127.0.0.1:" + std::to_string(port) + "/", "/nonexistent", {}, time);
    // The kind of error decides, not its number: the next test has a 7 of kind `notConnected` that
    // does count as offline.
    EXPECT_EQ(answer, Answer::noAnswer(false));
    EXPECT_TRUE(log.contains("support: no answer, 7")) << ::testing::PrintToString(log.messages());
}

TEST(SupportPostTest, OnlyAMissingPathIsOffline) {
    platform::LogCapture log;
    using Kind = HTTPError::Kind;
    EXPECT_EQ(fenwarden::supportAnswer(std::nullopt, HTTPError{"", Kind::cannotFindHost, 6}), Answer::noAnswer(true));
    EXPECT_EQ(fenwarden::supportAnswer(std::nullopt, HTTPError{"", Kind::notConnected, 7}), Answer::noAnswer(true));
    EXPECT_EQ(fenwarden::supportAnswer(std::nullopt, HTTPError{"", Kind::other, 28}), Answer::noAnswer(false));
    // A response is passed on by its status, even 0, and adds no line to the log compared below.
    EXPECT_EQ(fenwarden::supportAnswer(HTTPResponse{0}, std::nullopt), Answer::status(0));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"support: no answer, 6", "support: no answer, 7",
                                                        "support: no answer, 28"}));
}

TEST(SupportPostTest, TheSessionsLimits) {
    // `postTo` makes its own session, so the limits of the application's session are checked here.
    const auto& configuration = fenwarden::supportSession()->configuration();
    EXPECT_EQ(configuration.connectTimeout, 15);
    EXPECT_EQ(configuration.idleTimeout, 15);
    EXPECT_EQ(configuration.resourceTimeout, 30);
}

}  // namespace
