/*
 * Lets tests write TLS and QUIC input as nested calls: byte helpers form extensions, extensions
 * form a ClientHello, and that message goes into TLS records through inRecords or into CRYPTO
 * frames that sealPacket encrypts. Length fields are computed from the parts, so tests get wrong
 * lengths by altering finished bytes or writing hex. The functions return new Bytes and share no
 * state. They are inline because several test files include this header.
 */
#pragma once

// Builders of wire messages for the reader tests: TLS ClientHellos in records,
// sealed QUIC Initial packets, and the fixture files.

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "BuildPaths.h"
#include "Platform/Data/Bytes.h"
#include "Platform/Crypto/Crypto.h"

namespace wiretest {

using platform::Bytes;
using platform::ByteSpan;

// Blanks and newlines may group the digits; other characters go on to fromHex, and value() expects
// it to succeed.
inline Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != ' ' && c != '\n') digits.push_back(c);
    return platform::fromHex(digits).value();
}

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Sized once and filled in place: GCC 12 at -O3 misreads vectors grown part by
// part from empty as overflowing copies.
inline Bytes concat(std::initializer_list<ByteSpan> parts) {
    // The parts are views. Temporaries in a caller's braces live until the full expression ends,
    // which is long enough, as the result holds its own copy.
    size_t size = 0;
    for (ByteSpan part : parts) size += part.size();
    Bytes out(size);
    auto at = out.begin();
    for (ByteSpan part : parts) at = std::copy(part.begin(), part.end(), at);
    return out;
}

inline Bytes bigEndian16(uint16_t value) { return Bytes{uint8_t(value >> 8), uint8_t(value)}; }

inline std::filesystem::path fixture(const std::string& relative) {
    return std::filesystem::path(FENWARDEN_FIXTURES_DIR) / relative;
}

// A file that cannot be opened gives empty Bytes and no error, so tests check the size where it
// matters.
inline Bytes readFixture(const std::string& relative) {
    std::ifstream file(fixture(relative), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

inline Bytes bigEndian24(size_t value) { return Bytes{uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)}; }

// The length field has 16 bits, so data must stay below 65536 bytes.
inline Bytes extension(uint16_t type, ByteSpan data) {
    return concat({bigEndian16(type), bigEndian16(uint16_t(data.size())), data});
}

// Nests three lengths: for "a.b" the entry is 00 0003 and the name (6 bytes), the list length 0006
// makes it 8, and the extension header brings it to 12. A nameType other than 0 is not a host
// name.
inline Bytes serverNameExtension(std::string_view name, uint8_t nameType = 0) {
    const Bytes entry = concat({Bytes{nameType}, bigEndian16(uint16_t(name.size())), bytesOf(name)});
    return extension(0, concat({bigEndian16(uint16_t(entry.size())), entry}));
}

inline Bytes encryptedHelloExtension() { return extension(0xFE0D, hex("0000010001200000")); }

// A ClientHello handshake message (type, 24-bit length, body) with the given
// extensions; no extensions field at all when extensions is empty.
inline Bytes clientHelloMessage(const std::vector<Bytes>& extensions) {
    // These fixed fields take 75 bytes. The TLSRecord test expects the 0xAB filling as the random.
    Bytes body = concat({Bytes{0x03, 0x03}, Bytes(32, 0xAB),          // version, random
                         Bytes{32}, Bytes(32, 0xCD),                  // session id
                         Bytes{0x00, 0x04, 0x13, 0x01, 0x13, 0x02},  // cipher suites
                         Bytes{0x01, 0x00}});                         // compression methods
    if (!extensions.empty()) {
        Bytes all;
        for (const auto& e : extensions) all = concat({all, e});
        body = concat({body, bigEndian16(uint16_t(all.size())), all});
    }
    // The 24-bit length leaves out the 4 bytes of type and length themselves.
    return concat({Bytes{0x01}, bigEndian24(body.size()), body});
}

// Puts server_name between two other extensions, so a reader has to walk past one to find it. A
// 3-letter name gives a message of 121 bytes.
inline Bytes helloWithName(std::string_view name) {
    return clientHelloMessage({extension(0x000A, hex("0004001d0017")), serverNameExtension(name),
                               extension(0x0010, hex("000c02683208687474702f312e31"))});
}

// The handshake message cut into handshake records of the given fragment
// sizes; the last record takes the rest.
inline Bytes inRecords(ByteSpan message, std::vector<size_t> fragments = {}) {
    Bytes out;
    size_t offset = 0;
    // The full size serves as the last fragment and min trims it to what is left: 131 bytes with
    // {100, 1} become 100, 1 and 30.
    fragments.push_back(message.size());
    for (size_t fragment : fragments) {
        const size_t size = std::min(fragment, message.size() - offset);
        out.insert(out.end(), {22, 3, 1});
        platform::appendBigEndian16(out, uint16_t(size));
        out.insert(out.end(), message.begin() + ptrdiff_t(offset), message.begin() + ptrdiff_t(offset + size));
        offset += size;
        // Stops once the message is used up; otherwise a record of length 0 would follow, which
        // readers refuse.
        if (offset == message.size()) break;
    }
    return out;
}

// --- QUIC -------------------------------------------------------------------

constexpr uint32_t quicVersion1 = 1;
constexpr uint32_t quicVersion2 = 0x6b3343cf;

// The top two bits of the first byte give the size: 00, 01, 10 and 11 for 1, 2, 4 and 8 bytes. So
// 1200 becomes 44 b0. Values must stay below 2^62, or they would run into those bits.
inline Bytes varInt(uint64_t value) {
    Bytes out;
    if (value < 64) {
        out.push_back(uint8_t(value));
    } else if (value < 16384) {
        platform::appendBigEndian16(out, uint16_t(0x4000 | value));
    } else if (value < (1u << 30)) {
        platform::appendBigEndian32(out, uint32_t(0x80000000u | value));
    } else {
        platform::appendBigEndian32(out, uint32_t(0xC0000000u | (value >> 32)));
        platform::appendBigEndian32(out, uint32_t(value));
    }
    return out;
}

inline Bytes cryptoFrame(uint64_t offset, ByteSpan data) {
    return concat({Bytes{0x06}, varInt(offset), varInt(data.size()), data});
}

// Packet key (16 bytes), nonce base (12) and header protection key (16) of one direction.
struct QuicKeys {
    Bytes key, iv, hp;
};

// Builds the TLS 1.3 HkdfLabel: output length, label with its length, and an empty context as a
// single zero. "client in" with 32 gives 00 20 0f, the 15 label bytes and 00.
inline Bytes expandLabel(ByteSpan secret, const std::string& label, uint16_t length) {
    const std::string full = std::string("tls13 ").append(label);
    const Bytes info = concat({bigEndian16(length), Bytes{uint8_t(full.size())}, bytesOf(full), Bytes{0}});
    return platform::crypto::hkdfExpand(secret, info, length).value();
}

// Initial keys follow from the version and the destination connection ID alone, so a reader can
// derive them from the header. Any version other than 1 gets the version 2 salt and labels.
inline QuicKeys quicClientKeys(uint32_t version, ByteSpan dcid) {
    const Bytes salt = version == quicVersion1 ? hex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")
                                               : hex("0dede3def700a6db819381be6e269dcbf9bd2ed9");
    const std::string prefix = version == quicVersion1 ? "quic " : "quicv2 ";
    const auto initial = platform::crypto::hkdfExtract(salt, dcid);
    const Bytes client = expandLabel(initial, "client in", 32);
    return {expandLabel(client, prefix + "key", 16), expandLabel(client, prefix + "iv", 12),
            expandLabel(client, prefix + "hp", 16)};
}

inline Bytes gcmSeal(ByteSpan key, ByteSpan nonce, ByteSpan aad, ByteSpan plaintext) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(plaintext.size() + 16);
    int written = 0;
    // No IV length is set, so the nonce must have the 12 bytes that GCM takes by default.
    EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
    // A null output marks the input as associated data: authenticated, not encrypted. It has to
    // come before the plaintext.
    EVP_EncryptUpdate(context, nullptr, &written, aad.data(), int(aad.size()));
    EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(), int(plaintext.size()));
    EVP_EncryptFinal_ex(context, out.data() + written, &written);
    // The tag exists only after the final call and goes into the 16 bytes reserved behind the
    // ciphertext.
    EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(context);
    return out;
}

struct InitialPacket {
    uint32_t version = quicVersion1;
    Bytes dcid = hex("8394c8f03e515708");
    uint32_t packetNumber = 2;
    Bytes payload;
    // 2 for Handshake in version 1; the Initial type of the version otherwise.
    std::optional<uint8_t> type;
};

// A client Initial (or, with a type, another long-header packet) sealed and
// header-protected as a client would send it, with a 4-byte packet number.
inline Bytes sealPacket(const InitialPacket& packet) {
    const uint8_t initialType = packet.version == quicVersion1 ? 0 : 1;
    const uint8_t type = packet.type.value_or(initialType);
    // 0xC0 marks a long header, the type sits in bits 4 and 5, and 3 stands for a 4-byte packet
    // number. An Initial starts with 0xC3 in version 1 and 0xD3 in version 2.
    Bytes header = {uint8_t(0xC0 | (type << 4) | 0x03)};
    platform::appendBigEndian32(header, packet.version);
    header.push_back(uint8_t(packet.dcid.size()));
    header.insert(header.end(), packet.dcid.begin(), packet.dcid.end());
    header.push_back(0);  // source connection ID
    if (type == initialType) header.push_back(0);  // token
    // Length covers packet number, payload and tag: 60 bytes of payload give 80, encoded as 40 50.
    const Bytes length = varInt(4 + packet.payload.size() + 16);
    header.insert(header.end(), length.begin(), length.end());
    const size_t numberAt = header.size();
    platform::appendBigEndian32(header, packet.packetNumber);

    const QuicKeys keys = quicClientKeys(packet.version, packet.dcid);
    Bytes nonce = keys.iv;
    // The packet number is XORed into the last 4 of the 12 nonce bytes, as if padded with zeros on
    // the left.
    for (size_t k = 0; k < 4; ++k) nonce[8 + k] ^= header[numberAt + k];
    // The header is authenticated in its unmasked form, so sealing must come before header
    // protection.
    Bytes sealed = concat({header, gcmSeal(keys.key, nonce, header, packet.payload)});
    // The 16-byte sample starts 4 bytes after the packet number begins, whatever its length; with
    // 4-byte numbers that is the start of the ciphertext.
    const auto mask = platform::crypto::aes128EncryptBlock(keys.hp, ByteSpan(sealed).subspan(numberAt + 4, 16)).value();
    // In a long header the low four bits alone are masked, so form and type stay readable without
    // keys.
    sealed[0] ^= mask[0] & 0x0f;
    for (size_t k = 0; k < 4; ++k) sealed[numberAt + k] ^= mask[k + 1];
    return sealed;
}

// A payload already longer than size is kept whole, never cut.
inline Bytes padded(Bytes payload, size_t size) {
    if (payload.size() < size) payload.resize(size, 0);
    return payload;
}

}  // namespace wiretest
