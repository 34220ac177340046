/*
 * Feeds fixed reply texts to the SiteProbe functions that read HTTP replies, and compares the
 * results. The tests go from the parts of a reply, status, headers and body, to what is drawn from
 * a body, the address an echo or trace page reports, and end with the check for whether enough
 * bytes have arrived. Each is a table of cases, including malformed replies, for which the readers
 * give an empty result or what they had read so far.
 */
#include "FilterExtension/Records/SiteProbe/ReplyReaders.h"

#include <gtest/gtest.h>

#include <string>

namespace fenwarden {
namespace {

using Text = std::optional<std::string>;

// The status is the second word of a reply that starts with "HTTP/" in capitals. It is read as a
// signed whole number with no range check, so +201 and -5 pass. Letters among the digits, a lone
// sign or a number too large for an int give nothing.
TEST(ReplyReaders, StatusCode) {
    struct Case {
        const char* reply;
        std::optional<int> status;
    };
    const Case cases[] = {
        {"HTTP/1.1 429 Too Many Requests\r\n\r\n", 429},
        {"HTTP/1.1  200  OK", 200},
        {"HTTP/1.1 +201 Created\r\n", 201},
        {"HTTP/1.1 -5 x\r\n", -5},
        {"HTTP/1.1\r\n\r\n", std::nullopt},
        {"http/1.1 429 Too Many Requests\r\n", std::nullopt},
        {"\r\nHTTP/1.1 200 OK\r\n", std::nullopt},
        {"HTTP/1.1 2OO OK\r\n", std::nullopt},
        {"HTTP/1.1 99999999999999999999 OK\r\n", std::nullopt},
        {"HTTP/1.1 + OK\r\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SiteProbe::statusCode(c.reply), c.status) << c.reply;
}

// Names match in either case, the first match wins, and blanks around the value are dropped. The
// status line is never taken for a header, even with a colon in it, and the search ends at the
// first empty line. A header without text gives "", which differs from a missing one.
TEST(ReplyReaders, Header) {
    struct Case {
        const char* name;
        const char* reply;
        Text value;
    };
    const Case cases[] = {
        {"Retry-After", "HTTP/1.1 429 x\r\nretry-after:   120  \r\n\r\n", "120"},
        {"Retry-After", "HTTP/1.1 429 x\r\nRETRY-AFTER:\t7\r\nRetry-After: 9\r\n\r\n", "7"},
        {"Retry-After", "HTTP/1.1 429 x\r\nServer: a\r\n\r\nRetry-After: 120\r\n", std::nullopt},
        {"HTTP/1.1 429 x", "HTTP/1.1 429 x: y\r\nA: b\r\n\r\n", std::nullopt},
        {"Retry-After", "Retry-After: 5", std::nullopt},
        {"Server", "HTTP/1.1 200 OK\r\n\r\n\r\nServer: late", std::nullopt},
        {"Server", "HTTP/1.1 200 OK\r\nServer:", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(SiteProbe::header(c.name, c.reply), c.value) << c.reply;
}

TEST(ReplyReaders, Body) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* label;
        std::string reply;
        std::string body;
    };
    // Chunk sizes are hexadecimal: "+A" takes ten characters and "b" eleven. "10" asks for
    // sixteen, but the three that are there are kept. An unreadable or negative size ends the body
    // without losing earlier chunks. "Transfer-Encoding:chunked" without the space is not
    // recognised, so that body comes back with its sizes still in it.
    const Case cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nab\r\ncd", "ab\r\ncd"},
        {"no empty line", "HTTP/1.1 200 OK\r\nServer: x\r\n", ""},
        {"chunks with an extension", chunked + "4\r\nabcd\r\n3;name=v\r\nefg\r\n0\r\n\r\n", "abcdefg"},
        {"sizes in either case, signed, padded", chunked + " +A \r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n",
         "0123456789abcdefghijk"},
        {"a bad size keeps what came before", chunked + "2\r\nab\r\nzz\r\ncd\r\n", "ab"},
        {"a negative size is the end", chunked + "2\r\nab\r\n-1\r\ncd\r\n", "ab"},
        {"an oversized size is unreadable", chunked + "2\r\nab\r\nfffffffffffffffffff\r\ncd\r\n", "ab"},
        {"a short last chunk is kept", chunked + "10\r\nabc", "abc"},
        {"no line end after the size", chunked + "2", ""},
        {"coding named without a space", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "2\r\nab\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(SiteProbe::body(c.reply), c.body) << c.label;
}

TEST(ReplyReaders, EchoAddress) {
    // 1048576 characters without a line break or label, so both the first-line attempt and the
    // page search have to cope with a large input that yields nothing.
    const std::string hugePage(1 << 20, 'x');
    struct Case {
        const char* label;
        std::string body;
        Text address;
    };
    // The first line with text is tried first, without its quotes and blanks. If that gives no
    // public address, the page is searched for an IPv4 address after the label "Current IP
    // Address:". A label with no digits after it is passed over for the next one, but a private
    // address is not accepted from either place.
    const Case cases[] = {
        {"quoted first line", "\"203.0.113.9\"\n", "203.0.113.9"},
        {"first line after blank lines", "\r\n\n  198.51.100.7\t\nmore", "198.51.100.7"},
        {"IPv6 on the first line", "2001:db8::1\n", "2001:db8::1"},
        {"private first line, page searched",
         "10.0.0.1\n<body>Current IP Address: 198.51.100.7</body>", "198.51.100.7"},
        {"page only", "<html><body>Current IP Address: 198.51.100.7</body></html>", "198.51.100.7"},
        {"first label without digits is skipped", "Current IP Address: none; Current IP Address:198.51.100.8",
         "198.51.100.8"},
        {"IPv6 on the page is not read", "<b>Current IP Address: 2001:db8::1</b>", std::nullopt},
        {"private on the page", "<b>Current IP Address: 192.168.1.1</b>", std::nullopt},
        {"a line break after the label is not trimmed", "x\nCurrent IP Address:\n198.51.100.7", std::nullopt},
        {"huge page without an address", hugePage, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SiteProbe::echoAddress(c.body), c.address) << c.label;
}

TEST(ReplyReaders, TraceAddress) {
    struct Case {
        const char* body;
        Text address;
    };
    const Case cases[] = {
        {"fl=1\nip=198.51.100.7\nts=1\n", "198.51.100.7"},
        {"IP=198.51.100.7\n", std::nullopt},
        {"ip=10.0.0.2\r\nip= 198.51.100.9 \r\n", "198.51.100.9"},
        {"ip=10.0.0.2\n", std::nullopt},
        {"fl=1\u2028ip=2001:db8::5", "2001:db8::5"},
    };
    for (const auto& c : cases) EXPECT_EQ(SiteProbe::traceAddress(c.body), c.address) << c.body;
}

TEST(ReplyReaders, IsComplete) {
    struct Case {
        const char* label;
        std::string received;
        bool complete;
    };
    // With a length, the body must have at least that many bytes, so -1 is met by an empty body.
    // The first length decides, and an unreadable one never completes. For chunks, the closing
    // "0\r\n\r\n" must come after the head: "X: 0\r\n\r\n" ends in the same five characters but
    // does not count. With neither, the reply is never complete by its content.
    const Case cases[] = {
        {"length 5, body 4", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcd", false},
        {"length 5, body 5", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde", true},
        {"length 5, body 6", "HTTP/1.1 200 OK\r\ncontent-LENGTH:\t+5 \r\n\r\nabcdef", true},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nabcde", false},
        {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabcde", false},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true},
        {"first length decides", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\na", true},
        {"no head end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
        {"chunked, ended", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", true},
        {"chunked, open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", false},
        {"chunked without a space", "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n0\r\n\r\n", false},
        {"chunked, the end lies in the head", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: 0\r\n\r\n", false},
        {"neither length nor chunks", "HTTP/1.1 200 OK\r\n\r\nanything", false},
    };
    // Takes raw bytes, unlike the readers above.
    for (const auto& c : cases) EXPECT_EQ(SiteProbe::isComplete(platform::asBytes(c.received)), c.complete) << c.label;
}

}  // namespace
}  // namespace fenwarden
