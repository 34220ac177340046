#include "FenwardenRules/Proxy/ProxyRequest.h"

#include <ostream>

#include <gtest/gtest.h>

#include "FenwardenRules/Wire/WireTestData.h"

namespace fenwarden {
void PrintTo(const ProxyRequest& request, std::ostream* out) {
    *out << "kind " << int(request.kind) << " count " << request.count << " then " << int(request.then) << " host "
         << request.host << " port " << request.port << " length " << request.length << " connect "
         << request.connect;
}
}  // namespace fenwarden

namespace {

using fenwarden::ProxyRequest;
using Stage = ProxyRequest::Stage;
using namespace wiretest;

const std::set<std::string> device = {"proxy.lan", "192.168.1.2"};

ProxyRequest read(const Bytes& data, Stage stage = Stage::first) { return ProxyRequest::read(data, stage, device); }

Bytes socks5Connect(uint8_t command, uint8_t addressType, const Bytes& address, uint16_t port) {
    return concat({Bytes{5, command, 0, addressType}, address, Bytes{uint8_t(port >> 8), uint8_t(port)}});
}
Bytes named(std::string_view name) { return concat({Bytes{uint8_t(name.size())}, bytesOf(name)}); }
Bytes withoutLast(Bytes bytes) {
    bytes.pop_back();
    return bytes;
}

TEST(ProxyRequest, ReadsSOCKSRequests) {
    const Bytes connectName = socks5Connect(1, 3, named("Example.COM"), 443);
    const Bytes login = concat({Bytes{1, 4}, bytesOf("user"), Bytes{6}, bytesOf("secret")});
    struct Case {
        std::string name;
        Bytes data;
        Stage stage;
        ProxyRequest expected;
    } cases[] = {
        {"empty", {}, Stage::first, ProxyRequest::more()},
        {"lone 4", {4}, Stage::first, ProxyRequest::more()},
        {"lone 5", {5}, Stage::first, ProxyRequest::more()},
        {"lone 22", {22}, Stage::first, ProxyRequest::more()},
        {"empty in socks5", {}, Stage::socks5, ProxyRequest::more()},
        {"greeting", {5, 2, 0, 2}, Stage::first, ProxyRequest::skip(4, Stage::socks5)},
        {"greeting with request", concat({Bytes{5, 1, 0}, connectName}), Stage::first, ProxyRequest::skip(3, Stage::socks5)},
        {"greeting without methods", {5, 0}, Stage::first, ProxyRequest::malformed()},
        {"greeting cut", {5, 3, 0}, Stage::first, ProxyRequest::more()},
        {"connect by name", connectName, Stage::socks5, ProxyRequest::target("example.com", "443", 7 + 11, true)},
        {"connect by name, one byte short", withoutLast(connectName), Stage::socks5, ProxyRequest::more()},
        {"connect by IPv4", socks5Connect(1, 1, {192, 0, 2, 1}, 80), Stage::socks5,
         ProxyRequest::target("192.0.2.1", "80", 10, true)},
        {"connect by IPv6", socks5Connect(1, 4, hex("20010DB8000000000000000000000001"), 8443), Stage::socks5,
         ProxyRequest::target("2001:db8::1", "8443", 22, true)},
        {"connect to an empty name", socks5Connect(1, 3, named(""), 443), Stage::socks5, ProxyRequest::malformed()},
        {"address type 2", socks5Connect(1, 2, {1, 2, 3, 4}, 80), Stage::socks5, ProxyRequest::malformed()},
        {"command 9", socks5Connect(9, 1, {1, 2, 3, 4}, 80), Stage::socks5, ProxyRequest::malformed()},
        {"bind", socks5Connect(2, 1, {1, 2, 3, 4}, 80), Stage::socks5, ProxyRequest::bind()},
        {"udp associate", socks5Connect(3, 1, {0, 0, 0, 0}, 0), Stage::socks5, ProxyRequest::udp()},
        {"udp associate cut", withoutLast(socks5Connect(3, 1, {0, 0, 0, 0}, 0)), Stage::socks5, ProxyRequest::more()},
        {"request header cut", {5, 1, 0, 1}, Stage::socks5, ProxyRequest::more()},
        {"login", login, Stage::socks5, ProxyRequest::skip(13, Stage::socks5)},
        {"login cut in the password", withoutLast(login), Stage::socks5, ProxyRequest::more()},
        {"login cut in the user", {1, 4, 'u'}, Stage::socks5, ProxyRequest::more()},
        {"socks4 in socks5 stage", {4, 1, 0, 80}, Stage::socks5, ProxyRequest::malformed()},
        {"socks4", concat({Bytes{4, 1, 0x01, 0xBB, 93, 184, 216, 34}, bytesOf("user"), Bytes{0}}), Stage::first,
         ProxyRequest::target("93.184.216.34", "443", 13, true)},
        {"socks4a", concat({Bytes{4, 1, 0, 80, 0, 0, 0, 1}, bytesOf("u"), Bytes{0}, bytesOf("WWW.Site.Test"), Bytes{0}}),
         Stage::first, ProxyRequest::target("www.site.test", "80", 24, true)},
        {"socks4a twelve-character name", concat({Bytes{4, 1, 0, 80, 0, 0, 0, 1}, bytesOf("u"), Bytes{0},
                                                  bytesOf("AbcdefGH.com"), Bytes{0}}),
         Stage::first, ProxyRequest::target("abcdefgh.com", "80", 23, true)},
        {"socks4 with zero address", concat({Bytes{4, 1, 0, 80, 0, 0, 0, 0}, bytesOf("u"), Bytes{0}}), Stage::first,
         ProxyRequest::target("0.0.0.0", "80", 10, true)},
        {"socks4a empty name", concat({Bytes{4, 1, 0, 80, 0, 0, 0, 1}, Bytes{0}, Bytes{0}}), Stage::first,
         ProxyRequest::malformed()},
        {"socks4a name without end", concat({Bytes{4, 1, 0, 80, 0, 0, 0, 1}, Bytes{0}, bytesOf("a.b")}), Stage::first,
         ProxyRequest::more()},
        {"socks4 bind", concat({Bytes{4, 2, 0, 80, 1, 2, 3, 4}, Bytes{0}}), Stage::first, ProxyRequest::bind()},
        {"socks4 command 3", concat({Bytes{4, 3, 0, 80, 1, 2, 3, 4}, Bytes{0}}), Stage::first, ProxyRequest::malformed()},
        {"socks4 of 8 bytes", {4, 1, 0, 80, 1, 2, 3, 4}, Stage::first, ProxyRequest::more()},
        {"socks4 user id without end", {4, 1, 0, 80, 1, 2, 3, 4, 'u'}, Stage::first, ProxyRequest::more()},
        {"TLS", {22, 3, 1}, Stage::first, ProxyRequest::device()},
        {"TLS-like", {22, 2}, Stage::first, ProxyRequest::unreadable()},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.data, c.stage), c.expected) << c.name;

    Bytes endless = {4, 1, 0, 80, 1, 2, 3, 4};
    endless.resize(ProxyRequest::most, 'u');
    EXPECT_EQ(read(endless), ProxyRequest::malformed());
    endless.push_back(0);  // past the examined bytes
    EXPECT_EQ(read(endless), ProxyRequest::malformed());
}

TEST(ProxyRequest, ReadsHTTPProxyRequests) {
    const std::string get = "GET / HTTP/1.1\r\n";
    struct Case {
        std::string name;
        std::string data;
        ProxyRequest expected;
    } cases[] = {
        {"host form", get + "Host: WWW.Example.com:8080\r\n\r\n",
         ProxyRequest::target("www.example.com", "8080", get.size() + 30, false)},
        {"host form, default port", get + "host:\texample.com \r\nAccept: */*\r\n\r\nbody",
         ProxyRequest::target("example.com", "80", get.size() + 39, false)},
        {"host form, IPv6", get + "Host: [2001:DB8::1]\r\n\r\n", ProxyRequest::target("2001:db8::1", "80", get.size() + 23, false)},
        {"host of the proxy", get + "Host: proxy.lan:3128\r\n\r\n", ProxyRequest::device()},
        {"host of the proxy by address", get + "Host: 192.168.1.2\r\n\r\n", ProxyRequest::device()},
        {"localhost", get + "Host: localhost:8080\r\n\r\n", ProxyRequest::device()},
        {"name without a dot", get + "Host: printer\r\n\r\n", ProxyRequest::device()},
        {"loopback", get + "Host: 127.0.0.1\r\n\r\n", ProxyRequest::device()},
        {"no host", get + "Accept: */*\r\n\r\n", ProxyRequest::device()},
        {"unreadable host", get + "Host: a.b:99999\r\n\r\n", ProxyRequest::device()},
        {"host form without blank line", get + "Host: a.b\r\n", ProxyRequest::more()},
        {"connect", "CONNECT Example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nTLS",
         ProxyRequest::target("example.com", "443", 59, true)},
        {"connect to IPv6", "CONNECT [2001:db8::2]:443 HTTP/1.1\r\n\r\n", ProxyRequest::target("2001:db8::2", "443", 38, true)},
        {"connect without port", "CONNECT example.com HTTP/1.1\r\n\r\n", ProxyRequest::malformed()},
        {"connect with port 0", "CONNECT example.com:0 HTTP/1.1\r\n\r\n", ProxyRequest::malformed()},
        {"connect without blank line", "CONNECT example.com:443 HTTP/1.1\r\nHost: x\r\n", ProxyRequest::more()},
        {"absolute form", "GET http://Example.com/a?b HTTP/1.1\r\nHost: other\r\n\r\n",
         ProxyRequest::target("example.com", "80", 52, false)},
        {"absolute form with user and no port, head cut", "GET wss://user:pw@Chat.Example.org/socket HTTP/1.1\r\nUpg",
         ProxyRequest::target("chat.example.org", "443", 55, false)},
        {"absolute form with port", "POST https://a.b:8443 HTTP/1.1\r\n", ProxyRequest::target("a.b", "8443", 32, false)},
        {"absolute ftp", "GET ftp://files.example/ HTTP/1.0\r\n", ProxyRequest::target("files.example", "21", 35, false)},
        {"absolute other scheme", "GET gopher://g.example HTTP/1.0\r\n", ProxyRequest::target("g.example", "80", 33, false)},
        {"absolute form, bad port", "GET http://a.b:x/ HTTP/1.1\r\n", ProxyRequest::malformed()},
        {"scheme not starting with a letter", "GET 1http://a.b/ HTTP/1.1\r\nHost: c.d\r\n\r\n",
         ProxyRequest::target("c.d", "80", 40, false)},
        {"two hosts", get + "Host: a.b\r\nHost: c.d\r\n\r\n", ProxyRequest::malformed()},
        {"length and chunked", get + "Host: a.b\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         ProxyRequest::malformed()},
        {"lower-case method", "get / HTTP/1.1\r\nHost: a.b\r\n\r\n", ProxyRequest::unreadable()},
        {"third piece not HTTP", "GET / SPDY/3\r\nHost: a.b\r\n\r\n", ProxyRequest::malformed()},
        {"four pieces", "GET /a b HTTP/1.1\r\n\r\n", ProxyRequest::malformed()},
        {"bare LF head", "GET / HTTP/1.1\r\nHost: a.b\n\r\n\r\n", ProxyRequest::malformed()},
        {"bare LF request line", "GET / HTTP/1.1\nHost: a.b\r\n\r\n", ProxyRequest::malformed()},
        {"no CR LF yet", "GET / HTT", ProxyRequest::more()},
        {"ends in CR", "GET / HTTP/1.1\r", ProxyRequest::malformed()},
        {"binary without CR LF", "\x01\x02\x03", ProxyRequest::unreadable()},
        {"non-ASCII without CR LF", "GET /\xc3\xa9", ProxyRequest::malformed()},
        {"tab without CR LF", "GET\t/", ProxyRequest::more()},
    };
    for (const auto& c : cases) EXPECT_EQ(read(bytesOf(c.data)), c.expected) << c.name;
}

TEST(ProxyRequest, GivesUpAtTheExaminedSize) {
    const std::string connect = "CONNECT a.b:443 HTTP/1.1\r\nX: " + std::string(ProxyRequest::most, 'x');
    EXPECT_EQ(read(bytesOf(connect.substr(0, ProxyRequest::most - 1))), ProxyRequest::more());
    EXPECT_EQ(read(bytesOf(connect)), ProxyRequest::unreadable());
    const std::string hostForm = "GET / HTTP/1.1\r\nX: " + std::string(ProxyRequest::most, 'x');
    EXPECT_EQ(read(bytesOf(hostForm)), ProxyRequest::unreadable());
    EXPECT_EQ(read(bytesOf(std::string(ProxyRequest::most, 'A'))), ProxyRequest::unreadable());
}

TEST(ProxyRequest, RecognisesRequestLinesAndAddresses) {
    const std::pair<std::string, bool> requests[] = {
        {"GET ", true}, {"A ", true}, {std::string(20, 'M') + " ", true}, {std::string(21, 'M') + " ", false},
        {"", false},    {"GET", false}, {"get ", false}, {" GET", false},
    };
    for (const auto& [text, expected] : requests) EXPECT_EQ(ProxyRequest::looksLikeRequest(bytesOf(text)), expected) << text;

    const std::pair<std::string, bool> ambiguous[] = {
        {"010.0.0.1", true}, {"00.1", true},  {"10.0.0.1", false}, {"1.2", false},
        {"a.01", false},     {"1..2", false}, {"0", false},        {"1.02.3.4", true},
    };
    for (const auto& [text, expected] : ambiguous) EXPECT_EQ(ProxyRequest::isAmbiguousAddress(text), expected) << text;

    const std::pair<std::string, bool> local[] = {
        {"127.0.0.1", true},   {"10.1.2.3", true},    {"8.8.8.8", false},     {"fe80::1", true},
        {"2001:db8::1", false}, {"0x7f000001", false}, {"0XCAFE", false},      {"2130706433", false},
        {"cafe", true},        {"printer", true},     {"printer.", true},     {"Mac.Local", true},
        {"example.com", false}, {"router.lan.", true}, {"0x", true},          {"8.8.8.8.", false},
    };
    for (const auto& [host, expected] : local) EXPECT_EQ(ProxyRequest::isLocal(host), expected) << host;
}

}  // namespace
