/*
 * Checks how a host name is drawn from the first bytes of a connection, be it a TLS ClientHello in
 * records or a plain HTTP request head. The tests pass built or fixture bytes to
 * HostSniffer::host, hidesName and needsMore, and each call gets the whole buffer again instead of
 * the next piece. needsMore tells an unfinished head from one that is complete or can no longer
 * become valid. ClientHello::assemble and the TLSRecord readers are tested on their own as well.
 */
#include "FenwardenRules/Wire/HostSniffer.h"

#include <gtest/gtest.h>

#include "FenwardenRules/Wire/ClientHello.h"
#include "FenwardenRules/Wire/TLSRecord.h"
#include "FenwardenRules/Wire/WireTestData.h"

namespace {

using fenwarden::ClientHello;
namespace HostSniffer = fenwarden::HostSniffer;
namespace TLSRecord = fenwarden::TLSRecord;
using namespace wiretest;

// Names come back in lower case, and ":443" stays in a server name although the HTTP reader strips
// a port. ECH counts as hidden beside a valid name or with no name at all, but an invalid name
// (254 bytes, empty or "a/b") gives false even with the ECH extension present.
TEST(HostSniffer, ReadsTheServerNameOfAClientHello) {
    const Bytes sni = serverNameExtension("A.B");
    const Bytes ech = encryptedHelloExtension();
    struct Case {
        std::string name;
        Bytes message;
        std::optional<std::string> host;
        bool hidden;
    } cases[] = {
        {"name only", clientHelloMessage({sni}), "a.b", false},
        {"ECH after the name", clientHelloMessage({sni, ech}), "a.b", true},
        {"ECH before the name", clientHelloMessage({ech, sni}), "a.b", true},
        {"ECH without a name", clientHelloMessage({ech}), std::nullopt, true},
        {"no server_name", clientHelloMessage({extension(0x000A, hex("0004001d0017"))}), std::nullopt, false},
        {"name type 1 only", clientHelloMessage({serverNameExtension("a.b", 1)}), std::nullopt, false},
        {"254-byte name", clientHelloMessage({serverNameExtension(std::string(254, 'a')), ech}), std::nullopt, false},
        {"253-byte name", clientHelloMessage({serverNameExtension(std::string(253, 'a'))}), std::string(253, 'a'), false},
        {"empty name", clientHelloMessage({serverNameExtension(""), ech}), std::nullopt, false},
        {"slash in name", clientHelloMessage({serverNameExtension("a/b"), ech}), std::nullopt, false},
        {"space in name", clientHelloMessage({serverNameExtension("a b")}), std::nullopt, false},
        {"non-ASCII name", clientHelloMessage({serverNameExtension("\xc3\xa9.fr")}), std::nullopt, false},
        {"underscore and port", clientHelloMessage({serverNameExtension("_x.Y:443")}), "_x.y:443", false},
        {"no extensions field", clientHelloMessage({}), std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Without fragment sizes the message goes into one record, so each case is a complete
        // hello and needsMore must be false even where no host is found.
        const Bytes data = inRecords(c.message);
        EXPECT_EQ(HostSniffer::host(data), c.host) << c.name;
        EXPECT_EQ(HostSniffer::hidesName(data), c.hidden) << c.name;
        EXPECT_FALSE(HostSniffer::needsMore(data)) << c.name;
    }
}

TEST(HostSniffer, JoinsAHelloSplitAcrossRecordsAndDeliveries) {
    const Bytes message = helloWithName("split.example");
    // The message has 131 bytes, so the lists give records of 3+128, 50+81, 100+1+30 and
    // 10+10+10+10+91 bytes. The first fragment of 3 splits even the 4-byte handshake header.
    for (std::vector<size_t> fragments : {std::vector<size_t>{3}, {50}, {100, 1}, {10, 10, 10, 10}}) {
        const Bytes data = inRecords(message, fragments);
        EXPECT_EQ(HostSniffer::host(data), "split.example") << fragments.front();
        EXPECT_FALSE(HostSniffer::needsMore(data));
        // Every shorter delivery is an unfinished hello.
        for (size_t cut = 1; cut < data.size(); ++cut)
            ASSERT_TRUE(HostSniffer::needsMore(ByteSpan(data).first(cut))) << fragments.front() << " cut " << cut;
    }
    const Bytes single = inRecords(message);
    for (size_t cut = 1; cut < single.size(); ++cut)
        ASSERT_TRUE(HostSniffer::needsMore(ByteSpan(single).first(cut))) << cut;
}

TEST(HostSniffer, StopsAtBoundsOfTheHello) {
    const Bytes message = helloWithName("a.b");
    // Handshake records interrupted by another record type stop the joining.
    Bytes interrupted = inRecords(ByteSpan(message).first(20));
    // A record of type 23 follows 20 of the hello's 121 bytes. Later bytes cannot join on past it,
    // so the assembly must not count as incomplete, or a caller would wait for nothing.
    interrupted.insert(interrupted.end(), {23, 3, 3, 0, 1, 0});
    const auto assembly = ClientHello::assemble(interrupted);
    ASSERT_TRUE(assembly);
    EXPECT_FALSE(assembly->incomplete);
    EXPECT_FALSE(HostSniffer::host(interrupted));

    // A record of length 0 is refused.
    EXPECT_FALSE(ClientHello::assemble(hex("1603010000")));
    // The byte 01 behind the zero-length header would pass for a client_hello type, yet no more
    // data may be asked for.
    EXPECT_FALSE(HostSniffer::needsMore(hex("160301000001")));

    // Not a client_hello.
    Bytes serverHello = inRecords(message);
    // Index 5 is the handshake type, the first byte behind the 5-byte record header: 1 is
    // client_hello, 2 is server_hello.
    serverHello[5] = 2;
    EXPECT_FALSE(HostSniffer::host(serverHello));

    // An extension that claims more than the hello holds ends the walk; what came before stays.
    Bytes truncated = inRecords(clientHelloMessage({serverNameExtension("a.b"), extension(0x0010, Bytes(40, 1))}));
    // The last extension takes 4 + 40 bytes; after the cut it still claims 40 but holds 20.
    truncated.resize(truncated.size() - 20);
    EXPECT_EQ(HostSniffer::host(truncated), "a.b");
    // A cut inside the server_name entries makes the hello unreadable.
    Bytes cutInName = inRecords(clientHelloMessage({serverNameExtension("abcdef.example")}));
    // Drops "mple": the entry claims 13 bytes and 9 are left, and a shortened name must not be
    // reported.
    cutInName.resize(cutInName.size() - 4);
    EXPECT_FALSE(HostSniffer::host(cutInName));
}

// Header names match in any letter case, blanks around the value are trimmed, and port and IPv6
// brackets come off: "[2001:db8::1]:443" gives "2001:db8::1". An empty Host value is passed over
// for the next one, while a blank line ends the search. "GET" and "OPTIONS" pass as methods where
// "GE" and "OPTIONSX" fail.
TEST(HostSniffer, ReadsTheHTTPHostHeader) {
    const std::string line = "GET / HTTP/1.1\r\n";
    struct Case {
        std::string data;
        std::optional<std::string> host;
    } cases[] = {
        {line + "Host: A.B:8080\r\n\r\n", "a.b"},
        {line + "Host: [2001:db8::1]:443\r\n\r\n", "2001:db8::1"},
        {line + "host:x\r\n\r\n", "x"},
        {line + "Host : x\r\n\r\n", std::nullopt},
        {line + ":Host: x\r\n\r\n", "x"},
        {line + "Host:\r\nHost: second\r\n\r\n", "second"},
        {line + "Accept: */*\r\nHOST: \tExample.COM \r\n\r\n", "example.com"},
        {line + "Host: a b\r\n\r\n", std::nullopt},
        {line + "\r\nHost: late\r\n", std::nullopt},
        {line + "Host: partial", "partial"},
        {"get / HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
        {"GET / HTTP/2\r\nHost: x\r\n\r\n", std::nullopt},
        {"GE / HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
        {"OPTIONSX * HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
        {"OPTIONS * HTTP/1.0\r\nHost: x\r\n\r\n", "x"},
        {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt},
        {"GET / HTTP/1.1\nHost: x\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    // "Host: partial" has no line end and is returned as it stands, so a host read from an
    // unfinished head may be shorter than the final one.
    for (const auto& c : cases) EXPECT_EQ(HostSniffer::host(bytesOf(c.data)), c.host) << c.data;
}

TEST(HostSniffer, LooksForTheHostOnlyInTheFirst8192Bytes) {
    // 16 bytes of request line, 3 of "X: ", 8192 of filler and 2 of line end put the Host line at
    // offset 8213, past the limit.
    const std::string start = "GET / HTTP/1.1\r\nX: " + std::string(8192, 'a') + "\r\n";
    EXPECT_EQ(HostSniffer::host(bytesOf(start + "Host: x\r\n\r\n")), std::nullopt);
    // Cut to 100 bytes, the same head has its Host line at offset 102, so the distance and not the
    // X header hid it before.
    EXPECT_EQ(HostSniffer::host(bytesOf(start.substr(0, 100) + "\r\nHost: x\r\n\r\n")), "x");
}

// True means that the bytes so far can still grow into a request head: "GE" may become "GET", and
// seven method letters pass. Eight letters, lower case or a missing blank rule a request out
// early, and a blank line completes the head.
TEST(HostSniffer, TellsWhetherAnHTTPHeadNeedsMore) {
    struct Case {
        std::string data;
        bool needsMore;
    } cases[] = {
        {"GE", true},
        {"GET /", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"GET / SPDY/3\r\n", false},
        {"ABCDEFGH / HTTP/1.1\r\n", false},
        {"ABCDEFG / HTTP/1.1\r\n", true},
        {"GET/ HTTP/1.1", false},
        {"GET /HTTP/1.1\r\n", false},
        {"get / HTTP/1.1\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(HostSniffer::needsMore(bytesOf(c.data)), c.needsMore) << c.data;
    const std::string longStart = "GET / HTTP/1.1\r\n" + std::string(8192, 'a');
    // This head has no blank line, so the size decides: at 8191 bytes more may help, at 8192 the
    // limit is reached.
    EXPECT_TRUE(HostSniffer::needsMore(bytesOf(longStart.substr(0, 8191))));
    EXPECT_FALSE(HostSniffer::needsMore(bytesOf(longStart.substr(0, 8192))));
    EXPECT_FALSE(HostSniffer::needsMore(Bytes(16384, 22)));
}

TEST(TLSRecord, ReadsTheFirstLengthAndTheHelloRandom) {
    // The result includes the 5-byte header, so a length field of 5 gives 10. The header alone is
    // enough; the payload need not be there yet.
    EXPECT_EQ(TLSRecord::firstLength(hex("1603010005")), 10u);
    // 0x4805 is 18437, which makes 18442 in total. Version bytes 3.4 are accepted here, 3.5 is
    // refused below.
    EXPECT_EQ(TLSRecord::firstLength(hex("1603044805")), 0x4805u + 5);
    EXPECT_FALSE(TLSRecord::firstLength(hex("1603050005")));
    EXPECT_FALSE(TLSRecord::firstLength(hex("1602010005")));
    EXPECT_FALSE(TLSRecord::firstLength(hex("17030300050000")));
    EXPECT_FALSE(TLSRecord::firstLength(hex("16030100")));

    const Bytes hello = inRecords(helloWithName("a.b"));
    const auto random = TLSRecord::helloRandom(hello);
    ASSERT_TRUE(random);
    TLSRecord::Random expected;
    expected.fill(0xAB);
    EXPECT_EQ(*random, expected);
    // The random ends at 5 (record header) + 4 (handshake header) + 2 (version) + 32 = 43 bytes,
    // so 42 bytes lack its last one.
    EXPECT_TRUE(TLSRecord::helloRandom(ByteSpan(hello).first(43)));
    EXPECT_FALSE(TLSRecord::helloRandom(ByteSpan(hello).first(42)));
    Bytes shortRecord(hello.begin(), hello.begin() + 43);
    // The record's own length counts too: 4 + 2 + 32 = 38 bytes must lie inside the record, so 37
    // is refused although all 43 bytes are present.
    shortRecord[3] = 0;
    shortRecord[4] = 37;
    EXPECT_FALSE(TLSRecord::helloRandom(shortRecord));
    shortRecord[4] = 38;
    EXPECT_TRUE(TLSRecord::helloRandom(shortRecord));
    Bytes notHello(hello.begin(), hello.begin() + 43);
    notHello[5] = 2;
    EXPECT_FALSE(TLSRecord::helloRandom(notHello));
}

}  // namespace

namespace {

TEST(HostSniffer, ReadsABrowserSizedHello) {
    const Bytes data = readFixture("WireSeeds/HostSniffer/client-hello-517.bin");
    // Also catches a missing fixture, which readFixture returns as empty. 517 is the 5-byte header
    // plus 512 bytes in one record, as the firstLength check below expects.
    ASSERT_EQ(data.size(), 517u);
    EXPECT_EQ(HostSniffer::host(data), "www.example.com");
    EXPECT_FALSE(HostSniffer::hidesName(data));
    EXPECT_FALSE(HostSniffer::needsMore(data));
    EXPECT_EQ(TLSRecord::firstLength(data), 517u);
    EXPECT_EQ(HostSniffer::host(readFixture("WireSeeds/HostSniffer/client-hello-two-records.bin")), "www.example.com");
}

}  // namespace
