/*
 * Checks how the framing code finds where a request head and its body end, without a connection.
 * Each case gives the bytes received so far and expects one of three kinds of answer: a finished
 * frame with its sizes, a call for more data, or a refusal. Chunked bodies are checked in the same
 * way, one size line at a time. A fixed window bounds how long the code may go on asking for more,
 * and the tests probe both sides of it.
 */
#include "FenwardenRules/Wire/HTTPFraming.h"

#include <ostream>

#include <gtest/gtest.h>

#include "FenwardenRules/Wire/WireTestData.h"

namespace fenwarden {
// GoogleTest finds this function through the namespace of its argument, so it has to stay in
// fenwarden. In the unnamed namespace below it would not be found, and a failure would print raw
// bytes.
void PrintTo(const HTTPFraming& framing, std::ostream* out) {
    *out << "kind " << int(framing.kind) << " headers " << framing.headers << " body " << int(framing.body.kind)
         << "/" << framing.body.length << " upgrade " << framing.upgrade;
}
void PrintTo(const HTTPFraming::Chunk& chunk, std::ostream* out) {
    *out << "kind " << int(chunk.kind) << " octets " << chunk.octets;
}
}  // namespace fenwarden

namespace {

using fenwarden::HTTPFraming;
using Body = HTTPFraming::Body;
using Chunk = HTTPFraming::Chunk;
using wiretest::bytesOf;

// Adds the blank line that ends the head, so the headers passed in must each bring their own CR
// LF.
std::string head(const std::string& headers) { return "POST /upload HTTP/1.1\r\nHost: a.b\r\n" + headers + "\r\n"; }
// Takes the size of the whole text as the head size, so the text must not contain any body bytes.
HTTPFraming requestOf(const std::string& text, Body body, bool upgrade = false) {
    return HTTPFraming::request(int64_t(text.size()), body, upgrade);
}

TEST(HTTPFraming, FramesRequestHeads) {
    const std::string plain = "GET / HTTP/1.1\r\nHost: a.b\r\n\r\n";
    // Eighteen nines still fit in a signed 64-bit number; nineteen would exceed its maximum, about
    // 9.22 * 10^18.
    const std::string eighteenNines(18, '9');
    // The plain head is 29 bytes, and that stays the result when "extra" follows it. Equal lengths
    // given twice are accepted, different ones refused. Transfer-Encoding together with
    // Content-Length is refused in either order, while gzip alone counts as a body of length 0. An
    // Upgrade header sets the flag even when its value is empty.
    struct Case {
        std::string name;
        std::string data;
        HTTPFraming expected;
    } cases[] = {
        {"plain head", plain, requestOf(plain, Body::ofLength(0))},
        {"body bytes after the head", plain + "extra", requestOf(plain, Body::ofLength(0))},
        {"cut before the last LF", plain.substr(0, plain.size() - 1), HTTPFraming::more()},
        {"empty", "", HTTPFraming::more()},
        {"length 42", head("Content-Length: 42\r\n"), requestOf(head("Content-Length: 42\r\n"), Body::ofLength(42))},
        {"length 042", head("Content-Length: 042\r\n"), requestOf(head("Content-Length: 042\r\n"), Body::ofLength(42))},
        {"eighteen digits", head("content-length:" + eighteenNines + "\r\n"),
         requestOf(head("content-length:" + eighteenNines + "\r\n"), Body::ofLength(999999999999999999))},
        {"nineteen digits", head("Content-Length: " + eighteenNines + "9\r\n"), HTTPFraming::unreadable()},
        {"empty length", head("Content-Length:\r\n"), HTTPFraming::unreadable()},
        {"negative length", head("Content-Length: -1\r\n"), HTTPFraming::unreadable()},
        {"space inside length", head("Content-Length: 4 2\r\n"), HTTPFraming::unreadable()},
        {"equal lengths twice", head("Content-Length: 10\r\nContent-Length: 10\r\n"),
         requestOf(head("Content-Length: 10\r\nContent-Length: 10\r\n"), Body::ofLength(10))},
        {"different lengths", head("Content-Length: 10\r\nContent-Length: 11\r\n"), HTTPFraming::unreadable()},
        {"chunked", head("Transfer-Encoding: chunked\r\n"), requestOf(head("Transfer-Encoding: chunked\r\n"), Body::chunked())},
        {"gzip, chunked", head("Transfer-Encoding: gzip, chunked\r\n"),
         requestOf(head("Transfer-Encoding: gzip, chunked\r\n"), Body::chunked())},
        {"CHUNKED", head("TRANSFER-ENCODING: CHUNKED\r\n"), requestOf(head("TRANSFER-ENCODING: CHUNKED\r\n"), Body::chunked())},
        {"gzip alone", head("Transfer-Encoding: gzip\r\n"), requestOf(head("Transfer-Encoding: gzip\r\n"), Body::ofLength(0))},
        {"both framings", head("Transfer-Encoding: gzip\r\nContent-Length: 3\r\n"), HTTPFraming::unreadable()},
        {"both framings, length first", head("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"),
         HTTPFraming::unreadable()},
        {"header without colon", head("Broken\r\n"), HTTPFraming::unreadable()},
        {"bare LF", "GET / HTTP/1.1\nHost: a.b\r\n\r\n", HTTPFraming::unreadable()},
        {"leading LF", "\nGET / HTTP/1.1\r\n\r\n", HTTPFraming::unreadable()},
        {"CR without LF", "GET / HTTP/1.1\rHost: a.b\r\n\r\n", HTTPFraming::unreadable()},
        {"space inside target", "GET /a b HTTP/1.1\r\n\r\n", HTTPFraming::unreadable()},
        {"two spaces between parts", "GET  /  HTTP/1.1\r\n\r\n", requestOf("GET  /  HTTP/1.1\r\n\r\n", Body::ofLength(0))},
        {"upgrade with empty value", head("Upgrade:\r\n"), requestOf(head("Upgrade:\r\n"), Body::ofLength(0), true)},
        {"websocket upgrade", head("Connection: Upgrade\r\nUpgrade: websocket\r\n"),
         requestOf(head("Connection: Upgrade\r\nUpgrade: websocket\r\n"), Body::ofLength(0), true)},
    };
    for (const auto& c : cases) EXPECT_EQ(HTTPFraming::request(bytesOf(c.data)), c.expected) << c.name;
}

TEST(HTTPFraming, GivesUpOnHeadsBeyondTheWindow) {
    std::string longHead = "GET / HTTP/1.1\r\nX: " + std::string(HTTPFraming::most, 'a');
    // One byte short of the window the head could still end in time, so the answer is to wait.
    // With the window full and no end in it, more data cannot help.
    EXPECT_EQ(HTTPFraming::request(bytesOf(longHead.substr(0, HTTPFraming::most - 1))), HTTPFraming::more());
    EXPECT_EQ(HTTPFraming::request(bytesOf(longHead.substr(0, HTTPFraming::most))), HTTPFraming::unreadable());
    // A head that ends only past the window is not seen.
    EXPECT_EQ(HTTPFraming::request(bytesOf(longHead + "\r\n\r\n")), HTTPFraming::unreadable());
}

TEST(HTTPFraming, ReadsChunkSizeLines) {
    const std::string trailer = "0\r\nExpires: never\r\n\r\n";
    struct Case {
        std::string name;
        std::string data;
        Chunk expected;
    } cases[] = {
        {"1a", "1a\r\n", Chunk::chunk(32)},
        {"extension", "1A;name=value\r\n", Chunk::chunk(43)},
        {"size with spaces", " 1a \r\n", Chunk::chunk(34)},
        {"fifteen digits", "fffffffffffffff\r\n", Chunk::chunk(17 + 0xfffffffffffffffLL + 2)},
        {"last", "0\r\n\r\n", Chunk::last(5)},
        {"last with trailer", trailer, Chunk::last(int64_t(trailer.size()))},
        {"last with trailer and more data", trailer + "GET", Chunk::last(int64_t(trailer.size()))},
        {"trailer incomplete", "0\r\nExpires: never\r\n", Chunk::more()},
        {"last line incomplete", "0\r\n\r", Chunk::more()},
        {"sixteen digits", "1000000000000000\r\n", Chunk::unreadable()},
        {"g1", "g1\r\n", Chunk::unreadable()},
        {"empty size", "\r\n", Chunk::unreadable()},
        {"only extension", ";x\r\n", Chunk::unreadable()},
        {"no CR LF yet", "1a", Chunk::more()},
        {"1000 bytes without CR LF", std::string(1000, 'a'), Chunk::more()},
        {"1024 bytes without CR LF", std::string(1024, 'a'), Chunk::unreadable()},
    };
    for (const auto& c : cases) EXPECT_EQ(HTTPFraming::chunk(bytesOf(c.data)), c.expected) << c.name;
}

TEST(HTTPFraming, GivesUpOnTrailersBeyondTheWindow) {
    // The three bytes of the size line count towards the window too, so the cuts below are made on
    // the whole text.
    std::string data = "0\r\n" + std::string(HTTPFraming::most, 'x');
    EXPECT_EQ(HTTPFraming::chunk(bytesOf(data.substr(0, HTTPFraming::most - 1))), Chunk::more());
    EXPECT_EQ(HTTPFraming::chunk(bytesOf(data.substr(0, HTTPFraming::most))), Chunk::unreadable());
}

TEST(HTTPFraming, FindsTheHeadEnd) {
    // The result is the offset just past the first blank line, 1 + 4 = 5; the second one is
    // ignored.
    EXPECT_EQ(HTTPFraming::headEnd(bytesOf("a\r\n\r\nb\r\n\r\n")), 5u);
    // Three of the four closing bytes are not yet an end.
    EXPECT_EQ(HTTPFraming::headEnd(bytesOf("\r\n\r")), std::nullopt);
    EXPECT_EQ(HTTPFraming::headEnd(bytesOf("")), std::nullopt);
}

}  // namespace
