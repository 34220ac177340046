/*
 * Runs the probe's raw requests against real servers on loopback and compares their replies whole.
 * The fixture gives each test an address and maps two host names to it, so a request lands on the
 * scripted server at port 80 or 443. start() turns the reply callback into a future, which a test
 * waits on or polls. Tests of the deadline open a manual time scope first, wait until the server
 * has answered, and only then advance the clock. The resolver and the tunnel routes are static
 * state shared between tests, so TearDown resets both.
 */
#include "FilterExtension/Records/SiteProbe/SiteProbe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "Platform/Dispatch/ManualTimeScope.h"
#include "Platform/Logging/LogCapture.h"
#include "ProbeServers.h"

namespace fenwarden {
namespace {

using SiteProbe::Reply;
using testing::LoopbackServer;

// The announced length is 5, so a body such as "plain" or "tls!!" completes the reply, while
// "abcd" leaves it one byte short.
const std::string okFive = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

// The handler ignores the request and sends the same bytes each time. It captures them by value,
// since the server may call it long after this function has returned.
LoopbackServer::Handler answering(std::string bytes, bool keepOpen = false) {
    return [bytes, keepOpen](const std::string&) { return LoopbackServer::Answer{bytes, keepOpen}; };
}

class SiteProbeRawGet : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TestAuthority::shared();
        address = testing::uniqueLoopbackAddress();
        // Both names lead to one address, so a wrong name can fail only at the certificate, not at
        // the connection. A name outside the map, such as "unknown.test", has no address here.
        SiteProbe::setResolver(std::make_shared<testing::MappedResolver>(
            std::map<std::string, std::string>{{"site.test", address}, {"other.test", address}}));
    }
    // The setters are static: without this reset, the next test would start with this one's
    // resolver and routes.
    void TearDown() override {
        SiteProbe::setResolver(nullptr);
        SiteProbe::setTunnelRoutes(nullptr);
    }

    // A server on this test's address, or a skip when the port is taken.
    std::unique_ptr<LoopbackServer> serve(uint16_t port, LoopbackServer::Handler handler, SSL_CTX* tls = nullptr) {
        auto server = std::make_unique<LoopbackServer>(address, port, std::move(handler), tls);
        // Null tells SERVE_OR_SKIP that the port could not be had, so a busy machine skips the
        // test and doesn't fail it.
        if (!server->isListening()) return nullptr;
        return server;
    }

    // connectTo picks the address to dial, while the Host header stays "site.test" whatever name
    // is dialled.
    static SiteProbe::Request plain(std::string connectTo = "site.test") {
        SiteProbe::Request request;
        request.connectTo = std::move(connectTo);
        request.host = "site.test";
        request.path = "/cdn-cgi/trace";
        return request;
    }

    // Setting the server name is what moves a request to TLS on port 443; plain() leaves it unset
    // and goes to port 80.
    static SiteProbe::Request secure(std::string sni = "site.test") {
        auto request = plain();
        request.sni = std::move(sni);
        return request;
    }

    // The callback shares ownership of the promise, which must outlive this function until the
    // reply comes. A second reply to the same request would make set_value throw, so the callback
    // has to run once at most.
    static std::future<Reply> start(SiteProbe::Request request, bool throughTunnel = false) {
        auto promise = std::make_shared<std::promise<Reply>>();
        SiteProbe::rawGet(std::move(request), throughTunnel, [promise](Reply reply) { promise->set_value(reply); });
        return promise->get_future();
    }

    // A wait of zero seconds polls without blocking, so a test on manual time can show that a
    // reply is still due.
    static bool isDone(std::future<Reply>& future) {
        return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

    std::string address;
};

// GTEST_SKIP returns from the function it stands in, so this has to be a macro expanded in the
// test body. It also declares the server there, which keeps it listening until the end of the
// enclosing scope.
#define SERVE_OR_SKIP(server, ...)                                           \
    auto server = serve(__VA_ARGS__);                                        \
    if (!server) GTEST_SKIP() << "a loopback port this test needs is taken"

TEST_F(SiteProbeRawGet, SendsItsRequestExactlyToPort80OrOverTLSTo443) {
    SERVE_OR_SKIP(plainServer, 80, answering(okFive + "plain"));
    SERVE_OR_SKIP(secureServer, 443, answering(okFive + "tls!!"),
                  testing::TestAuthority::shared().serverContext({"site.test"}));

    auto request = plain();
    // The names are out of alphabetical order on purpose of the check below: extra headers must
    // keep the order given and stand between User-Agent and Accept.
    request.headers = {{"X-One", "1"}, {"A-Two", "2"}};
    EXPECT_EQ(start(request).get(), Reply::response(okFive + "plain"));
    EXPECT_EQ(start(secure()).get(), Reply::response(okFive + "tls!!"));

    const std::string expected =
        "GET /cdn-cgi/trace HTTP/1.1\r\nHost: site.test\r\n"
        "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)\r\n"
        "X-One: 1\r\nA-Two: 2\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    // Comparing the whole list also shows that one call sends one request, with no repeat.
    EXPECT_EQ(plainServer->requests(), std::vector<std::string>{expected});
    EXPECT_EQ(secureServer->requests().size(), 1u);
}

// While the server keeps the connection open, even a whole reply is handed over only at the
// six-second deadline; there, a reached length or a final chunk gives the response and anything
// less gives nothing. A close ends the reply at once and makes it count as it stands: "ab" is a
// response although 5 bytes were announced.
TEST_F(SiteProbeRawGet, ReplyIsWholeByLengthChunksOrTheServersClose) {
    struct Case {
        const char* label;
        std::string answer;
        bool keepOpen;
        bool response;
    };
    const Case cases[] = {
        {"length reached, kept open", okFive + "abcde", true, true},
        {"length short, kept open", okFive + "abcd", true, false},
        {"chunks ended, kept open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", true,
         true},
        {"chunks open, kept open", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n", true, false},
        {"length no number, closed", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nab", false, true},
        {"length short, closed", okFive + "ab", false, true},
        {"head only, kept open", "HTTP/1.1 200 OK\r\n", true, false},
    };
    for (const auto& c : cases) {
        // The scope opens before the request starts, so that the request's deadline runs on manual
        // time. Each case gets a new one.
        platform::ManualTimeScope time;
        SERVE_OR_SKIP(server, 80, answering(c.answer, c.keepOpen));
        auto reply = start(plain());
        // The answer has to be out before the clock moves, or the deadline could pass before the
        // server has spoken.
        server->waitForAnswers(1);
        if (c.keepOpen) {
            // 5.9 and 0.1 add up to the deadline of 6 seconds, so the reply must come from the
            // second step.
            time.advance(5.9);
            EXPECT_FALSE(isDone(reply)) << c.label;
            time.advance(0.1);
        }
        EXPECT_EQ(reply.get(), c.response ? Reply::response(c.answer) : Reply::nothing()) << c.label;
    }
}

TEST_F(SiteProbeRawGet, StopsReadingPastTheCap) {
    // The answer has no length and the connection stays open, so neither the server's close nor a
    // complete body can end the reply. Only the cap can.
    const std::string big = "HTTP/1.1 200 OK\r\n\r\n" + std::string(400000, 'x');
    SERVE_OR_SKIP(server, 80, answering(big, true));
    auto reply = start(plain()).get();
    ASSERT_EQ(reply.kind, Reply::Kind::response);
    EXPECT_GT(reply.text.size(), SiteProbe::replyCap);
    // The cap is checked after a read, so the text may run past it by up to one read's size.
    EXPECT_LE(reply.text.size(), SiteProbe::replyCap + SiteProbe::readSize);
    EXPECT_EQ(reply.text, big.substr(0, reply.text.size()));
}

TEST_F(SiteProbeRawGet, InvalidUTF8IsReplaced) {
    // The literal is split because c and d are hex digits and would be taken into the \xff escape.
    // The length of 5 counts the bytes sent; with U+FFFD taking three bytes for the one bad byte,
    // the body in the reply has 7.
    SERVE_OR_SKIP(server, 80, answering(okFive + "ab\xff" "cd"));
    EXPECT_EQ(start(plain()).get(), Reply::response(okFive + "ab\xef\xbf\xbd" "cd"));
}

// The certificate must be valid for certificateName if that is set, otherwise for the server name
// sent. A mismatch or an untrusted issuer is reported as otherServer, which callers can tell from
// getting no answer at all.
TEST_F(SiteProbeRawGet, CertificatesMustProveTheExpectedName) {
    struct Case {
        const char* label;
        std::vector<std::string> names;
        bool trusted;
        std::optional<std::string> certificateName;
        Reply::Kind kind;
    };
    const Case cases[] = {
        {"valid", {"site.test"}, true, std::nullopt, Reply::Kind::response},
        {"another name", {"other.test"}, true, std::nullopt, Reply::Kind::otherServer},
        {"untrusted", {"site.test"}, false, std::nullopt, Reply::Kind::otherServer},
        {"valid for the certificate name", {"other.test"}, true, "other.test", Reply::Kind::response},
        {"valid for the server name only", {"site.test"}, true, "other.test", Reply::Kind::otherServer},
    };
    for (const auto& c : cases) {
        // Each case binds port 443 of the same address again, so the server of the case before
        // must be gone by then; it ends with its loop pass.
        SERVE_OR_SKIP(server, 443, answering(okFive + "hello"),
                      testing::TestAuthority::shared().serverContext(c.names, c.trusted));
        auto request = secure();
        request.certificateName = c.certificateName;
        EXPECT_EQ(start(request).get().kind, c.kind) << c.label;
    }
}

TEST_F(SiteProbeRawGet, SilenceGivesNothingAtTheDeadline) {
    platform::ManualTimeScope time;
    // The server takes the request and sends no bytes, yet waitForAnswers still counts it as
    // handled.
    SERVE_OR_SKIP(server, 80, [](const std::string&) { return LoopbackServer::Answer{{}, false, true}; });
    auto reply = start(plain());
    server->waitForAnswers(1);
    // The two steps meet at exactly 6 seconds and pin the deadline to the last millisecond.
    time.advance(5.999);
    EXPECT_FALSE(isDone(reply));
    time.advance(0.001);
    EXPECT_EQ(reply.get(), Reply::nothing());
}

// Manual time is never advanced here, so the deadline can't be what ends the request. rawGet is
// called directly because start() takes no cancel token.
TEST_F(SiteProbeRawGet, ACancelEndsTheRequestAtOnce) {
    platform::ManualTimeScope time;
    SERVE_OR_SKIP(server, 80, [](const std::string&) { return LoopbackServer::Answer{{}, false, true}; });
    platform::CancelToken cancel;
    auto promise = std::make_shared<std::promise<Reply>>();
    SiteProbe::rawGet(plain(), false, [promise](Reply reply) { promise->set_value(reply); }, cancel);
    auto reply = promise->get_future();
    server->waitForAnswers(1);
    EXPECT_FALSE(isDone(reply));
    cancel.cancel();
    EXPECT_EQ(reply.get(), Reply::nothing()) << "before its deadline";

    // A request given a cancelled token ends without a word to the server.
    auto late = std::make_shared<std::promise<Reply>>();
    SiteProbe::rawGet(plain(), false, [late](Reply reply) { late->set_value(reply); }, cancel);
    EXPECT_EQ(late->get_future().get(), Reply::nothing());
    // The count is still the one from the first request, which proves that the second never
    // reached the server.
    EXPECT_EQ(server->requests().size(), 1u);
}

// No server is started, so port 80 of the test's address refuses the connection. The reply is the
// same as for an unknown name; only the log line of a request with avoidTunnels tells the reason.
TEST_F(SiteProbeRawGet, RefusedOrUnknownEndpointsGiveNothingAndAreLoggedPastTunnels) {
    platform::LogCapture log;
    auto refused = plain();
    refused.avoidTunnels = true;
    EXPECT_EQ(start(refused).get(), Reply::nothing());
    EXPECT_TRUE(log.contains("probe past tunnels to site.test: failed Connection refused")) << ::testing::PrintToString(log.messages());

    // Cleared so that the check for an empty log sees the second request alone.
    log.clear();
    EXPECT_EQ(start(plain("unknown.test")).get(), Reply::nothing());
    EXPECT_TRUE(log.messages().empty()) << "only requests past tunnels log";
}

// Gives fixed answers to the two questions about routes. An empty optional means that there is no
// such interface, so a test can offer a real network, a tunnel, or just one of them.
class FixedRoutes final : public SiteProbe::TunnelRoutes {
public:
    FixedRoutes(std::optional<std::string> real, std::optional<std::string> tunnel) : real(real), tunnel(tunnel) {}
    std::optional<std::string> firstRealNetwork() override { return real; }
    std::optional<std::string> defaultTunnel() override { return tunnel; }

private:
    std::optional<std::string> real, tunnel;
};

// An interface named in the request is used as it is; otherwise avoidTunnels asks the routes for
// the real network and throughTunnel for the tunnel. Where the wanted interface is missing, the
// request gives nothing and doesn't fall back to the default route.
TEST_F(SiteProbeRawGet, BindsToTheGivenOrTheRoutesInterface) {
    SERVE_OR_SKIP(server, 80, answering(okFive + "bound"));
    const auto answered = Reply::response(okFive + "bound");

    auto onLoopback = plain();
    onLoopback.interface = "lo";
    EXPECT_EQ(start(onLoopback).get(), answered);
    auto onMissing = plain();
    onMissing.interface = "fw-missing0";
    EXPECT_EQ(start(onMissing).get(), Reply::nothing());

    auto pastTunnels = plain();
    pastTunnels.avoidTunnels = true;
    SiteProbe::setTunnelRoutes(std::make_shared<FixedRoutes>("lo", std::nullopt));
    EXPECT_EQ(start(pastTunnels).get(), answered) << "the real network";
    EXPECT_EQ(start(plain(), true).get(), Reply::nothing()) << "no tunnel carries the default route";
    EXPECT_EQ(start(plain(), false).get(), answered) << "left to the routing rules";

    // The roles are swapped: loopback is now the tunnel and there is no real network, so the two
    // outcomes change places.
    SiteProbe::setTunnelRoutes(std::make_shared<FixedRoutes>(std::nullopt, "lo"));
    platform::LogCapture log;
    EXPECT_EQ(start(pastTunnels).get(), Reply::nothing()) << "no real network";
    EXPECT_EQ(log.messages(), std::vector<std::string>{"probe past tunnels to site.test: waiting no usable network, "
                                                       "path unsatisfied (no real network)"});
    EXPECT_EQ(start(plain(), true).get(), answered) << "the tunnel";
    // Of the seven requests four were answered: on "lo" by name, on the real network, by the
    // routing rules and through the tunnel. The other three must not have reached the server.
    EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(SiteProbeRawGet, SiteTraceReadsTheTracePageOverTLS) {
    // The page has no length, so it ends with the server's close. The address is picked from its
    // "ip=" line, with the "fl=" line before it passed over.
    SERVE_OR_SKIP(server, 443, answering("HTTP/1.1 200 OK\r\n\r\nfl=1\nip=198.51.100.7\n"),
                  testing::TestAuthority::shared().serverContext({"site.test"}));
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    SiteProbe::siteTrace("site.test", std::nullopt, false,
                         [promise](std::optional<std::string> address) { promise->set_value(address); });
    EXPECT_EQ(promise->get_future().get(), "198.51.100.7");
    EXPECT_TRUE(server->requests().front().starts_with("GET /cdn-cgi/trace HTTP/1.1\r\nHost: site.test\r\n"));
}

}  // namespace
}  // namespace fenwarden
