/*
 * Checks how a downloaded list becomes text or a failure, first on bytes alone and then through a
 * scripted session. A fetch is judged by its status, announced length and running size, and stops
 * reading as soon as one of them rules it out; the count of pieces read shows where it stopped.
 * Results arrive through a callback on the main queue, so the test time has to settle before they
 * are looked at.
 */
#include <optional>
#include <string>
#include <variant>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "Fenwarden/Settings/ListDownload.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Support/Platform/FakeHTTPSession.h"

namespace {

using fenwarden::ListDownload;
using Failure = ListDownload::Failure;
using Checked = std::variant<std::string, Failure>;

// The # turns the filler into a comment, so the padded list keeps its entries and just its size
// changes. The size must be larger than the text, or resize would cut the text off.
std::string padded(std::string text, size_t size) {
    text += '#';
    text.resize(size, 'x');
    return text;
}

struct TextCase {
    const char* name;
    std::string bytes;
    Checked expected;
};

TEST(ListDownloadTextTest, DecodesAndChecks) {
    const std::string list = "example.com\n10.0.0.0/8\n";
    // Lengths are given where the bytes hold a NUL, and literals are split where a letter such as
    // a or e would be read as part of the hex escape before it. Text without a mark is taken as
    // UTF-8 if it is valid and as Windows-1251 otherwise, where 0x98 has no character. An odd byte
    // count or half of a surrogate pair makes UTF-16 unreadable.
    const TextCase cases[] = {
        {"UTF-8", "# \xD1\x82\xD0\xB5\xD1\x81\xD1\x82\n" + list, "# \xD1\x82\xD0\xB5\xD1\x81\xD1\x82\n" + list},
        {"UTF-8 mark removed", "\xEF\xBB\xBF" + list, list},
        {"UTF-16 LE", std::string("\xFF\xFE" "e\0x\0.\0c\0o\0m\0\n\0", 16), "ex.com\n"},
        {"UTF-16 BE", std::string("\xFE\xFF\0e\0x\0.\0c\0o\0m\0\n", 16), "ex.com\n"},
        {"UTF-16 after mark, outside the BMP", std::string("\xFF\xFE\x3D\xD8\x00\xDE\n\0" "a\0.\0i\0o\0", 16),
         "\xF0\x9F\x98\x80\na.io"},
        {"UTF-16 of odd length", std::string("\xFF\xFE" "a\0.\0b\0\n", 9), Failure{Failure::Case::notText}},
        {"UTF-16 lone surrogate", std::string("\xFF\xFE\x00\xD8" "a\0", 6), Failure{Failure::Case::notText}},
        {"Windows-1251", "# \xCF\xF0\xE8\xE2\xE5\xF2\n" + list,
         "# \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n" + list},
        {"Windows-1251 with 0x98", "# \x98\xCF\n" + list, Failure{Failure::Case::notText}},
        {"archive with NUL", std::string("\x1F\x8B\x08\x00\xFF\x10", 6), Failure{Failure::Case::notText}},
        {"empty", "", Failure{Failure::Case::empty}},
        {"comments only", "# nothing here\n! nor here\n", Failure{Failure::Case::empty}},
        {"7,999,999 bytes", padded(list, 7'999'999), padded(list, 7'999'999)},
        {"8,000,000 bytes", padded(list, 8'000'000), Failure{Failure::Case::tooBig}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // With EXPECT_TRUE a mismatch prints the row's name but not the contents, which run to
        // nearly 8 MB in the size rows.
        EXPECT_TRUE(ListDownload::text(platform::asBytes(each.bytes)) == each.expected);
    }
}

TEST(ListDownloadTextTest, MessagesOfFailures) {
    EXPECT_EQ(Failure::http(404).message(), "The server returned error 404.");
    EXPECT_EQ(Failure{Failure::Case::notText}.message(), "The file isn't a text list.");
    EXPECT_EQ(Failure{Failure::Case::empty}.message(), "The list contains no addresses.");
    EXPECT_EQ(Failure{Failure::Case::tooBig}.message(), "The file is larger than 8 MB.");
}

class ListDownloadFetchTest : public ::testing::Test {
protected:
    using Script = platform::FakeHTTPSession::Script;
    using Outcome = std::variant<std::string, ListDownload::Error>;

    Outcome fetch(Script script) {
        session.answerAll(std::move(script));
        // Stays empty if the callback never comes, which is different from a result with an empty
        // text.
        std::optional<Outcome> outcome;
        ListDownload::fetch("https://lists.example/a.txt", session, platform::DispatchQueue::main(),
                            [&](Outcome result) { outcome = std::move(result); });
        time.settle();
        // A function that returns a value can't use ASSERT_TRUE, so the test goes on and value_or
        // supplies an empty text in place of a missing outcome.
        EXPECT_TRUE(outcome);
        return outcome.value_or(Outcome(std::string()));
    }

    static Outcome failed(Failure failure) { return ListDownload::Error(failure); }

    testsupport::AppTestTime time;
    platform::FakeHTTPSession session;
};

TEST_F(ListDownloadFetchTest, StatusesAndTheRequest) {
    // The entry is cut across two pieces, so they must be joined before the text is read.
    EXPECT_EQ(fetch({platform::HTTPResponse{200, 12}, {"example", ".com\n"}}), Outcome("example.com\n"));
    // 204 is a success in HTTP but brings no list, so it fails like an error status.
    EXPECT_EQ(fetch({platform::HTTPResponse{204, 0}}), failed(Failure::http(204)));
    auto notFound = fetch({platform::HTTPResponse{404, 9}, {"not found"}});
    EXPECT_EQ(notFound, failed(Failure::http(404)));
    EXPECT_EQ(ListDownload::message(std::get<ListDownload::Error>(notFound)), "The server returned error 404.");
    // The session counts over all three fetches: two pieces from the first answer and none from
    // the 404.
    EXPECT_EQ(session.piecesRead(), 2u);  // nothing of the failed bodies

    auto request = session.requests().front();
    EXPECT_EQ(request.url, "https://lists.example/a.txt");
    EXPECT_EQ(request.headers,
              (decltype(request.headers){{"User-Agent", "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"}}));
}

TEST_F(ListDownloadFetchTest, SessionErrorsPassUnchanged) {
    EXPECT_EQ(fetch({std::nullopt, {}, platform::HTTPError{"Could not resolve host"}}),
              Outcome(ListDownload::Error(platform::HTTPError{"Could not resolve host"})));
    // The piece that did arrive holds a complete entry, yet the error wins and the partial list
    // isn't returned.
    EXPECT_EQ(fetch({platform::HTTPResponse{200, 100}, {"example.com\n"}, platform::HTTPError{"Timeout"}}),
              Outcome(ListDownload::Error(platform::HTTPError{"Timeout"})));
}

TEST(ListDownloadMessageTest, ASessionErrorIsASentenceWithTheSessionsWordsBeside) {
    using Kind = platform::HTTPError::Kind;
    const std::string certificate =
        "SSL: no alternative certificate subject name matches target host name 'lists.example'";
    // CURLE_COULDNT_CONNECT appears twice with different kinds, so the code alone doesn't settle
    // the sentence. The last row has code 0 and gets the general one.
    const struct {
        platform::HTTPError error;
        std::string sentence;
    } cases[] = {
        {{"Could not resolve host: lists.example", Kind::cannotFindHost, CURLE_COULDNT_RESOLVE_HOST},
         "The server wasn't found."},
        {{"Failed to connect: Network is unreachable", Kind::notConnected, CURLE_COULDNT_CONNECT},
         "There is no connection to the server's network."},
        {{"Failed to connect: Connection refused", Kind::other, CURLE_COULDNT_CONNECT},
         "The server refused the connection."},
        {{"Operation timed out after 20000 milliseconds", Kind::other, CURLE_OPERATION_TIMEDOUT},
         "The server didn't answer in time."},
        {{certificate, Kind::other, CURLE_PEER_FAILED_VERIFICATION}, "The server's identity couldn't be verified."},
        {{"OpenSSL SSL_connect: SSL_ERROR_SYSCALL", Kind::other, CURLE_SSL_CONNECT_ERROR},
         "A secure connection to the server couldn't be made."},
        {{"Maximum (10) redirects followed", Kind::other, CURLE_TOO_MANY_REDIRECTS},
         "The address redirects too many times."},
        {{"Protocol \"http\" not supported", Kind::other, CURLE_UNSUPPORTED_PROTOCOL},
         "The address leads away from https."},
        {{"stopped by the handler", Kind::other, 0}, "The list couldn't be downloaded."},
    };
    for (const auto& [error, sentence] : cases) {
        EXPECT_EQ(ListDownload::message(error), sentence) << error.message;
        EXPECT_EQ(ListDownload::detail(error), error.message);
    }
    EXPECT_EQ(ListDownload::detail(Failure::http(404)), std::nullopt) << "a failed check says all in its sentence";
}

TEST_F(ListDownloadFetchTest, AnnouncedLengthAboveTheLimitReadsNothing) {
    // The body would be acceptable by itself; the announced 8,000,001 bytes are enough to refuse
    // it.
    EXPECT_EQ(fetch({platform::HTTPResponse{200, 8'000'001}, {"example.com\n"}}), failed(Failure{Failure::Case::tooBig}));
    EXPECT_EQ(session.piecesRead(), 0u);
}

TEST_F(ListDownloadFetchTest, BodyReachingTheLimitStopsTheTransfer) {
    const std::string half(4'000'000, '#');
    struct Case {
        const char* name;
        std::optional<uint64_t> announced;
        std::vector<std::string> pieces;
        size_t piecesRead;
        bool accepted;
    };
    // The first piece is 5 + 3,999,995 = 4,000,000 bytes. With the second it comes to 8,000,000,
    // which is already refused, so "more" is never read; one byte less passes. An announced length
    // of exactly 8,000,000 doesn't stop the fetch by itself: both pieces are read before the size
    // decides.
    const Case cases[] = {
        {"chunked 8,000,000", std::nullopt, {"a.io\n" + half.substr(5), half, "more"}, 2, false},
        {"announced 8,000,000", 8'000'000, {"a.io\n" + half.substr(5), half}, 2, false},
        {"one piece over the limit", std::nullopt, {"a.io\n" + std::string(9'000'000, '#')}, 1, false},
        {"chunked 7,999,999", std::nullopt, {"a.io\n" + half.substr(5), half.substr(1)}, 2, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        // A new session starts piecesRead at zero; a shared one would add up across rows.
        platform::FakeHTTPSession fresh;
        fresh.answerAll({platform::HTTPResponse{200, each.announced}, each.pieces});
        std::optional<Outcome> outcome;
        ListDownload::fetch("https://lists.example/a.txt", fresh, platform::DispatchQueue::main(),
                            [&](Outcome result) { outcome = std::move(result); });
        time.settle();
        // Ends the test here if there is no outcome, since the lines below read it without asking.
        ASSERT_TRUE(outcome);
        EXPECT_EQ(fresh.piecesRead(), each.piecesRead);
        if (each.accepted) {
            EXPECT_EQ(std::get<std::string>(*outcome).size(), 7'999'999u);
        } else {
            EXPECT_EQ(*outcome, failed(Failure{Failure::Case::tooBig}));
        }
    }
}

}  // namespace
