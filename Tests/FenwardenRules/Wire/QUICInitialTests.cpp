/*
 * Checks how a server name is read from the QUIC Initial packets of a client, given as one or more
 * datagrams back to back. Some tests build frames, seal them with initial and compare the whole
 * Reading; others alter the RFC fixtures. In these cases a walk that stops early gives partial
 * once a packet has been decrypted, and none before that. A decrypted hello that breaks a rule
 * gives none as well. Each read starts from the beginning of the buffer, so joining means passing
 * all datagrams again.
 */
#include "FenwardenRules/Wire/QUICInitial.h"

#include <ostream>

#include <gtest/gtest.h>

#include "FenwardenRules/Wire/WireTestData.h"

namespace fenwarden {
// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// QUICInitial. Without it a failed comparison would not show the fields of a Reading in this form.
void PrintTo(const QUICInitial::Reading& reading, std::ostream* out) {
    *out << "kind " << int(reading.kind) << " name " << reading.name.value_or("(none)") << " hidden "
         << reading.hidden;
}
}  // namespace fenwarden

namespace {

using fenwarden::QUICInitial;
using Reading = QUICInitial::Reading;
using namespace wiretest;

// Seals the frames as one client Initial. Short payloads are filled to 60 bytes with zeros, which
// QUIC reads as PADDING frames, so the filling does not change what the packet says.
Bytes initial(Bytes payload, uint32_t version = quicVersion1, uint32_t packetNumber = 2) {
    InitialPacket packet;
    packet.version = version;
    packet.packetNumber = packetNumber;
    packet.payload = padded(std::move(payload), 60);
    return sealPacket(packet);
}

TEST(QUICInitial, ReadsTheClientInitialsOfTheRFCs) {
    for (const char* name : {"rfc9001-client-initial.bin", "rfc9369-client-initial.bin"}) {
        const Bytes datagram = readFixture(std::string("WireSeeds/QUICInitial/") + name);
        ASSERT_EQ(datagram.size(), 1200u) << name;
        EXPECT_EQ(QUICInitial::read(datagram), Reading::hello("example.com", false)) << name;

        Bytes corrupted = datagram;
        // Byte 600 lies in the encrypted payload. One flipped bit there makes the GCM tag fail for
        // the whole packet, so no part of it may be used.
        corrupted[600] ^= 0x01;
        EXPECT_EQ(QUICInitial::read(corrupted), Reading::none()) << name;
        Bytes corruptedTag = datagram;
        // The packet fills the datagram, so its last byte belongs to the 16-byte tag.
        corruptedTag.back() ^= 0x80;
        EXPECT_EQ(QUICInitial::read(corruptedTag), Reading::none()) << name;
    }
}

TEST(QUICInitial, JoinsACryptoStreamSplitAcrossDatagrams) {
    const Bytes hello = helloWithName("Split.Example");
    // 131 bytes split at 65: the frames cover offsets 0 to 64 and 65 to 130. The packets get
    // different numbers because the number goes into the nonce, which must not repeat under one
    // key.
    const size_t half = hello.size() / 2;
    const Bytes first = initial(cryptoFrame(0, ByteSpan(hello).first(half)), quicVersion2, 0);
    const Bytes second = initial(cryptoFrame(half, ByteSpan(hello).subspan(half)), quicVersion2, 1);

    EXPECT_EQ(QUICInitial::read(first), Reading::partial());
    EXPECT_EQ(QUICInitial::read(concat({first, second})), Reading::hello("split.example", false));
    // Out of order the first datagram alone leaves a gap at offset 0.
    EXPECT_EQ(QUICInitial::read(second), Reading::partial());
    EXPECT_EQ(QUICInitial::read(concat({second, first})), Reading::hello("split.example", false));
}

TEST(QUICInitial, ReadsFramesOfOnePacket) {
    const Bytes hello = helloWithName("a.b");
    const ByteSpan helloSpan(hello);
    const Bytes ack = hex("02 05 00 01 00 00 00");                 // one extra range
    const Bytes ackECN = hex("03 05 00 00 00 01 02 03");           // ECN counts
    // The count 256 is encoded as 41 00. The walk must end at this frame, so the complete hello
    // placed behind it stays unread.
    const Bytes tooManyRanges = concat({hex("02 05 00"), varInt(256), hex("00")});
    // Frames may come in any order and overlap, as their offsets place the bytes. A frame at
    // offset 16383 is still read, while one at 16384 ends the walk and hides the good frame after
    // it. That gives partial, not none, because the packet itself was decrypted.
    struct Case {
        std::string name;
        Bytes payload;
        Reading expected;
    } cases[] = {
        {"in order", concat({cryptoFrame(0, helloSpan.first(40)), cryptoFrame(40, helloSpan.subspan(40))}),
         Reading::hello("a.b", false)},
        {"reverse order", concat({cryptoFrame(40, helloSpan.subspan(40)), cryptoFrame(0, helloSpan.first(40))}),
         Reading::hello("a.b", false)},
        {"overlapping", concat({cryptoFrame(0, helloSpan.first(60)), cryptoFrame(30, helloSpan.subspan(30))}),
         Reading::hello("a.b", false)},
        {"ping and acks first", concat({hex("01"), ack, ackECN, cryptoFrame(0, hello)}), Reading::hello("a.b", false)},
        {"gap before offset 1200", cryptoFrame(1200, hello), Reading::partial()},
        {"offset 16384 stops the walk", concat({cryptoFrame(16384, hello), cryptoFrame(0, hello)}), Reading::partial()},
        {"offset 16383 is read", concat({cryptoFrame(16383, hex("00")), cryptoFrame(0, hello)}),
         Reading::hello("a.b", false)},
        {"connection close stops the walk", concat({hex("1c 00 00 00"), cryptoFrame(0, hello)}), Reading::partial()},
        {"256 ack ranges stop the walk", concat({tooManyRanges, cryptoFrame(0, hello)}), Reading::partial()},
        {"not a ClientHello", cryptoFrame(0, hex("02000004 00000000")), Reading::none()},
        {"hello longer than 65531", cryptoFrame(0, hex("01 00fffc 00")), Reading::none()},
        {"hello of 65531", cryptoFrame(0, hex("01 00fffb 00")), Reading::partial()},
        {"no server name", cryptoFrame(0, clientHelloMessage({extension(0x000A, hex("0004001d0017"))})),
         Reading::hello(std::nullopt, false)},
        {"name breaks the rule", cryptoFrame(0, helloWithName("a/b")), Reading::none()},
        {"encrypted hello", cryptoFrame(0, clientHelloMessage({serverNameExtension("outer.example"),
                                                              encryptedHelloExtension()})),
         Reading::hello("outer.example", true)},
    };
    // A hello of 65531 bytes makes 65535 with its 4-byte header and is partial, since 5 bytes of
    // it are there; 0x00fffc is 65532, one too many. A missing name still gives a hello without a
    // name, but a name such as "a/b" gives none.
    for (const auto& c : cases) EXPECT_EQ(QUICInitial::read(initial(c.payload)), c.expected) << c.name;
}

TEST(QUICInitial, WalksCoalescedPackets) {
    const Bytes hello = helloWithName("a.b");
    const Bytes complete = initial(cryptoFrame(0, hello));
    InitialPacket handshake;
    // With this type sealPacket writes no token length, a field that belongs to Initial packets.
    // The reader has to step over the packet to reach the Initial behind it.
    handshake.type = 2;
    handshake.payload = Bytes(40, 0);
    const Bytes handshakePacket = sealPacket(handshake);

    EXPECT_EQ(QUICInitial::read(concat({handshakePacket, complete})), Reading::hello("a.b", false));
    // Zero bytes ahead of a packet are skipped too, here 5 of them.
    EXPECT_EQ(QUICInitial::read(concat({Bytes(5, 0), complete, Bytes(30, 0)})), Reading::hello("a.b", false));

    // A packet that fails to decrypt after a decrypted one is passed over.
    const size_t half = hello.size() / 2;
    const Bytes first = initial(cryptoFrame(0, ByteSpan(hello).first(half)), quicVersion1, 0);
    const Bytes second = initial(cryptoFrame(half, ByteSpan(hello).subspan(half)), quicVersion1, 1);
    Bytes broken = second;
    // Breaks the tag but leaves the header and its Length field intact, so the end of the packet
    // can still be found and the good copy behind it is reached.
    broken[broken.size() - 1] ^= 1;
    EXPECT_EQ(QUICInitial::read(concat({first, broken, second})), Reading::hello("a.b", false));
    EXPECT_EQ(QUICInitial::read(concat({first, broken})), Reading::partial());

    // A packet that runs past the data: nothing to read alone, partial after a decrypted one.
    const ByteSpan cut = ByteSpan(second).first(second.size() - 10);
    // The Length field claims 10 bytes more than the data holds.
    EXPECT_EQ(QUICInitial::read(cut), Reading::none());
    EXPECT_EQ(QUICInitial::read(concat({first, cut})), Reading::partial());
    // Bytes that are not a long header end the walk.
    EXPECT_EQ(QUICInitial::read(concat({first, hex("40 01 02 03")})), Reading::partial());
}

TEST(QUICInitial, RefusesHeadersItCannotRead) {
    // Offsets used below: 0 first byte, 1 to 4 version, 5 connection ID length, 6 to 13 the ID, 14
    // source ID length, 15 token length, 16 and 17 Length, 18 packet number.
    const Bytes v1 = readFixture("WireSeeds/QUICInitial/rfc9001-client-initial.bin");
    auto changed = [&](size_t index, uint8_t value) {
        Bytes copy = v1;
        copy[index] = value;
        return copy;
    };
    // The RFC packet: c0 00000001 08 <dcid> 00 00 449e ...
    Bytes longLength = v1;
    longLength[16] = 0x80;  // a 4-byte Length field of 0x00409e7b > 16384
    // The replaced fields are variable-length integers: 4013 is 19, one less than a 4-byte packet
    // number plus the 16-byte tag; 80004001 is 16385; 8000ffff is a token of 65535 bytes.
    struct Case {
        std::string name;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"only padding", Bytes(40, 0)},
        {"short header", changed(0, 0x40)},
        {"retry", changed(0, 0xf0)},
        {"unknown version", changed(4, 2)},
        {"connection ID of 21", changed(5, 21)},
        {"length of 19", concat({ByteSpan(v1).first(16), hex("4013"), ByteSpan(v1).subspan(18)})},
        {"length of 16385", concat({ByteSpan(v1).first(16), hex("80004001"), ByteSpan(v1).subspan(18)})},
        {"length beyond a 4-byte field", longLength},
        {"token longer than the data", concat({ByteSpan(v1).first(15), hex("8000ffff"), ByteSpan(v1).subspan(16)})},
        {"header cut short", Bytes(v1.begin(), v1.begin() + 12)},
    };
    for (const auto& c : cases) EXPECT_EQ(QUICInitial::read(c.data), Reading::none()) << c.name;
}

TEST(QUICInitial, ExaminesOnlyTheFirst16384Bytes) {
    const Bytes hello = helloWithName("a.b");
    const size_t half = hello.size() / 2;
    const Bytes first = initial(cryptoFrame(0, ByteSpan(hello).first(half)), quicVersion1, 0);
    const Bytes second = initial(cryptoFrame(half, ByteSpan(hello).subspan(half)), quicVersion1, 1);
    // Fills up to the limit, so the second packet starts at the first byte that is no longer
    // examined.
    const Bytes filler(QUICInitial::most - first.size(), 0);
    EXPECT_EQ(QUICInitial::read(concat({first, filler, second})), Reading::partial());
    // With 100 zero bytes between them both packets lie within the limit, so the filler itself
    // does not stop the walk.
    EXPECT_EQ(QUICInitial::read(concat({first, ByteSpan(filler).first(100), second})), Reading::hello("a.b", false));
}

}  // namespace
