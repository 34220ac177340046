/*
 * Reads the server name out of a client's first QUIC packets. The read walks the packets one after
 * another, derives the keys from each Initial packet's destination connection ID, removes the
 * header protection, decrypts the payload and files its CRYPTO frames by offset. As soon as the
 * gap-free start of that stream holds a whole ClientHello, it is wrapped in a TLS record and given
 * to the ClientHello reader. Only derived keys outlive a call, in a cache per thread; the frames
 * are gathered afresh each time.
 */
#include "FenwardenRules/Wire/QUICInitial.h"

#include <array>
#include <deque>
#include <map>
#include <string_view>
#include <vector>

#include "FenwardenRules/Wire/ClientHello.h"
#include "FenwardenRules/Wire/WireText.h"
#include "Platform/Crypto/Crypto.h"

namespace fenwarden {
namespace {

using platform::Bytes;
using platform::ByteSpan;
namespace crypto = platform::crypto;

constexpr uint32_t version1 = 0x00000001;
constexpr uint32_t version2 = 0x6b3343cf;
constexpr size_t longestConnectionID = 20;
constexpr uint64_t shortestPacket = 20;  // packet number and sample room
constexpr uint64_t longestPacket = 16384;
// Together with the frame length, which cannot exceed its payload, this bounds how large the
// assembled stream can grow.
constexpr uint64_t highestCryptoOffset = 16383;
// Caps the loop in skipAck, whose count comes from the packet.
constexpr uint64_t mostAckRanges = 255;
// The sample is taken as if the packet number had its full 4 bytes, because its real length is
// still hidden by the header protection at that point.
constexpr size_t sampleOffset = 4;
constexpr size_t sampleLength = 16;
constexpr size_t tagLength = 16;
// The longest ClientHello whose message (4 more bytes) still fits one TLS record's 16-bit length.
constexpr uint32_t longestClientHello = 65531;
constexpr uint8_t clientHelloType = 1;

// The facts of one version: how it numbers packet types and how it derives keys.
struct Version {
    uint32_t number;
    // The two type bits of the first byte. The versions number them differently, so a type means
    // nothing until the version is known.
    uint8_t initialType;
    uint8_t retryType;
    std::array<uint8_t, 20> salt;
    std::string_view labelPrefix;
};

constexpr Version versions[] = {
    {version1, 0, 3,
     {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb,
      0x7f, 0x0a},
     "quic "},
    {version2, 1, 0,
     {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93, 0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd,
      0x2e, 0xd9},
     "quicv2 "},
};

// The result points into the constant table, so equal versions have equal pointers; KeyCache
// compares them that way.
const Version* findVersion(uint32_t number) {
    for (const auto& version : versions)
        if (version.number == number) return &version;
    return nullptr;
}

// A cursor that never moves past the end of its bytes.
class Cursor {
public:
    // The position must not lie beyond the end, or remaining() would wrap around.
    Cursor(ByteSpan bytes, size_t position) : bytes(bytes), position(position) {}

    size_t offset() const { return position; }
    size_t remaining() const { return bytes.size() - position; }
    bool atEnd() const { return position == bytes.size(); }
    void skipZeros() {
        while (position < bytes.size() && bytes[position] == 0) ++position;
    }

    std::optional<uint8_t> byte() {
        if (remaining() < 1) return std::nullopt;
        return bytes[position++];
    }
    // Compares in 64 bits before narrowing, since a count from varInt can reach 2^62 - 1. On
    // failure the cursor stays where it was.
    std::optional<ByteSpan> take(uint64_t count) {
        if (remaining() < count) return std::nullopt;
        const ByteSpan taken = bytes.subspan(position, size_t(count));
        position += size_t(count);
        return taken;
    }
    std::optional<uint32_t> bigEndian32() {
        const auto taken = take(4);
        if (!taken) return std::nullopt;
        return platform::readBigEndian32(taken->data());
    }
    // A variable-length integer: the top two bits of the first byte give its length.
    std::optional<uint64_t> varInt() {
        if (remaining() < 1) return std::nullopt;
        // The top bits 00, 01, 10 and 11 give 1, 2, 4 and 8 bytes. For 0x40 0x64 the length is 2,
        // the first byte leaves 0 after masking, and the value is 100.
        const size_t length = size_t(1) << (bytes[position] >> 6);
        const auto taken = take(length);
        if (!taken) return std::nullopt;
        uint64_t value = (*taken)[0] & 0x3f;
        for (size_t i = 1; i < length; ++i) value = (value << 8) | (*taken)[i];
        return value;
    }

private:
    ByteSpan bytes;
    size_t position;
};

// Offsets count from the start of the examined bytes, and dcid points into them. The packet runs
// from start to end, with the protected packet number at numberAt.
struct LongHeader {
    uint8_t first = 0;
    const Version* version = nullptr;
    ByteSpan dcid;
    bool initial = false;
    size_t start = 0;
    size_t numberAt = 0;
    size_t end = 0;
};

// Reads the part of the header that is not protected. The returned end may lie past the examined
// bytes; read() tests that before the packet is touched.
std::optional<LongHeader> parseLongHeader(ByteSpan examined, size_t offset) {
    Cursor cursor(examined, offset);
    LongHeader header;
    header.start = offset;
    const auto first = cursor.byte();
    // The top bit marks a long header. A short header carries no length, so the walk could not go
    // on past it.
    if (!first || (*first & 0x80) == 0) return std::nullopt;
    header.first = *first;
    const auto number = cursor.bigEndian32();
    if (!number) return std::nullopt;
    header.version = findVersion(*number);
    if (!header.version) return std::nullopt;

    const auto dcidLength = cursor.byte();
    if (!dcidLength || *dcidLength > longestConnectionID) return std::nullopt;
    const auto dcid = cursor.take(*dcidLength);
    if (!dcid) return std::nullopt;
    header.dcid = *dcid;
    const auto scidLength = cursor.byte();
    if (!scidLength || *scidLength > longestConnectionID || !cursor.take(*scidLength)) return std::nullopt;

    const uint8_t type = (header.first >> 4) & 0x03;
    // A Retry packet has no length field either, so there is no next packet to find.
    if (type == header.version->retryType) return std::nullopt;
    header.initial = type == header.version->initialType;
    // Only Initial packets carry a token between the connection IDs and the length.
    if (header.initial) {
        const auto tokenLength = cursor.varInt();
        if (!tokenLength || *tokenLength > examined.size() || !cursor.take(*tokenLength)) return std::nullopt;
    }
    const auto length = cursor.varInt();
    // The lower bound guarantees the 4 + 16 bytes the sample needs, and also that each packet
    // moves the walk in read() forward. The upper bound keeps the sum for end small.
    if (!length || *length < shortestPacket || *length > longestPacket) return std::nullopt;
    header.numberAt = cursor.offset();
    // The length counts from the packet number on, so it covers number, payload and tag.
    header.end = header.numberAt + size_t(*length);
    return header;
}

// The keys of one connection ID, with the header-protection and packet
// ciphers keyed once.
struct Keys {
    Bytes iv;
    crypto::AES128Key hp;
    crypto::AES128Key key;
};

// HKDF-Expand-Label of TLS 1.3 with an empty context.
Bytes expandLabel(ByteSpan secret, std::string_view versionPrefix, std::string_view label, uint16_t length) {
    constexpr std::string_view tlsPrefix = "tls13 ";
    std::array<uint8_t, 64> info{};  // the labels are a few constant words
    size_t size = 0;
    info[size++] = uint8_t(length >> 8);
    info[size++] = uint8_t(length);
    info[size++] = uint8_t(tlsPrefix.size() + versionPrefix.size() + label.size());
    for (std::string_view part : {tlsPrefix, versionPrefix, label})
        for (char c : part) info[size++] = uint8_t(c);
    info[size++] = 0;
    return crypto::hkdfExpand(secret, ByteSpan(info.data(), size), length).value();
}

Keys deriveKeys(const Version& version, ByteSpan dcid) {
    const crypto::Digest initialSecret = crypto::hkdfExtract(version.salt, dcid);
    // This label has no version prefix in either version; only the salt tells them apart here. The
    // three labels below do carry the prefix.
    const Bytes clientSecret = expandLabel(initialSecret, "", "client in", 32);
    return {expandLabel(clientSecret, version.labelPrefix, "iv", 12),
            crypto::AES128Key::make(expandLabel(clientSecret, version.labelPrefix, "hp", 16), crypto::AES128Key::Mode::ecb)
                .value(),
            crypto::AES128Key::make(expandLabel(clientSecret, version.labelPrefix, "key", 16),
                                    crypto::AES128Key::Mode::gcm)
                .value()};
}

// The keys of the last few connection IDs a thread read: a flow's collection
// is read again at every delivery, and the derivation costs more than the
// decryption. Bounded; the oldest entry gives way.
class KeyCache {
public:
    // The reference points into the cache and holds only until a later call replaces that entry,
    // so use it before asking for other keys.
    const Keys& keysFor(const LongHeader& header) {
        for (auto& entry : entries) {
            if (entry.version == header.version &&
                std::equal(entry.dcid.begin(), entry.dcid.end(), header.dcid.begin(), header.dcid.end())) {
                return entry.keys;
            }
        }
        // The connection ID is copied because the header's span points into bytes that belong to
        // the caller of read().
        Entry fresh{header.version, Bytes(header.dcid.begin(), header.dcid.end()),
                    deriveKeys(*header.version, header.dcid)};
        if (entries.size() < most) {
            entries.push_back(std::move(fresh));
            return entries.back().keys;
        }
        // When full, next goes round the entries: the first replacement takes index 0, the
        // sixteenth index 15, then 0 again. A hit does not move an entry, so age counts and not
        // use.
        Entry& replaced = entries[next];
        next = (next + 1) % most;
        replaced = std::move(fresh);
        return replaced.keys;
    }

    // One cache per thread needs no lock.
    static KeyCache& ofThisThread() {
        thread_local KeyCache cache;
        return cache;
    }

    // Reserving the full size up front keeps push_back from moving entries that were handed out by
    // reference.
    KeyCache() { entries.reserve(most); }

private:
    static constexpr size_t most = 16;

    struct Entry {
        const Version* version;
        Bytes dcid;
        Keys keys;
    };
    std::vector<Entry> entries;
    size_t next = 0;
};

// Undoes the header protection first, because the packet number's length and value are needed for
// the nonce and the associated data. The caller must have checked that the packet ends within the
// examined bytes.
std::optional<Bytes> decryptPacket(ByteSpan examined, const LongHeader& header, const Keys& keys) {
    if (header.end - header.numberAt < sampleOffset + sampleLength) return std::nullopt;
    const auto mask = keys.hp.encryptBlock(examined.subspan(header.numberAt + sampleOffset, sampleLength));
    if (!mask) return std::nullopt;

    // In a long header only the low four bits of the first byte are masked; the version-dependent
    // type bits are in the clear.
    const uint8_t first = header.first ^ ((*mask)[0] & 0x0f);
    // Low bits 00 mean a 1-byte number and 11 a 4-byte one.
    const size_t numberLength = (first & 0x03) + 1;
    const size_t payloadStart = header.numberAt + numberLength;
    // Leaves room for the tag and at least one byte of payload. A 20-byte packet with a 4-byte
    // number has just 16 left and is refused.
    if (header.end - payloadStart < tagLength + 1) return std::nullopt;

    // The tag was computed over the unprotected header, so the copy gets the unmasked first byte
    // and number before it is used.
    Bytes associatedData(examined.begin() + ptrdiff_t(header.start), examined.begin() + ptrdiff_t(payloadStart));
    associatedData[0] = first;
    Bytes nonce = keys.iv;
    for (size_t k = 0; k < numberLength; ++k) {
        uint8_t& numberByte = associatedData[header.numberAt - header.start + k];
        numberByte ^= (*mask)[k + 1];
        // The packet number as received, right-aligned in the nonce.
        nonce[nonce.size() - numberLength + k] ^= numberByte;
    }
    // The span runs to the packet's end and so includes the tag.
    return keys.key.gcmOpen(nonce, associatedData, examined.subspan(payloadStart, header.end - payloadStart));
}

// CRYPTO data by offset, gathered from every Initial packet of one call.
class CryptoFrames {
public:
    // Reads frames until the first one it cannot read; what came before stays.
    void walk(Bytes payload) {
        // The payload is stored before it is read, because the frames keep spans into it.
        const ByteSpan bytes = payloads.emplace_back(std::move(payload));
        Cursor cursor(bytes, 0);
        while (!cursor.atEnd()) {
            // Clients pad Initials to 1200 bytes with PADDING frames, one zero byte each.
            if (bytes[cursor.offset()] == 0) {
                // Skips a whole run at once, so padding does not pass through readFrame byte by
                // byte.
                cursor.skipZeros();
                continue;
            }
            if (!readFrame(cursor)) break;
        }
    }

    // The stream from offset 0 up to the first gap.
    Bytes assembled() const {
        // Frames come in order of offset, so one pass is enough. With 100 bytes at 0 and 100 at
        // 50, the overlap is 50 and the second adds its last 50, making 150. A frame at 160 would
        // then end the stream.
        Bytes stream;
        for (const auto& [offset, data] : frames) {
            if (offset > stream.size()) break;
            const size_t overlap = stream.size() - size_t(offset);
            if (data.size() > overlap) stream.insert(stream.end(), data.begin() + ptrdiff_t(overlap), data.end());
        }
        return stream;
    }

private:
    // False ends the walk of this payload: the length of an unknown or damaged frame is not known,
    // so the next one cannot be found.
    bool readFrame(Cursor& cursor) {
        const auto type = cursor.varInt();
        if (!type) return false;
        switch (*type) {
        // walk() already skips plain zero bytes, so this is reached only by a zero written in a
        // longer form, such as 0x40 0x00.
        case 0x00:  // PADDING
        case 0x01:  // PING
            return true;
        case 0x02:  // ACK
        case 0x03:  // ACK with ECN counts
            return skipAck(cursor, *type == 0x03);
        case 0x06:  // CRYPTO
            return readCrypto(cursor);
        default:
            return false;
        }
    }

    // An ACK has no total length; its fields must be read one by one to reach the frame behind it.
    static bool skipAck(Cursor& cursor, bool withECN) {
        if (!cursor.varInt() || !cursor.varInt()) return false;  // largest acknowledged, delay
        const auto rangeCount = cursor.varInt();
        if (!rangeCount || *rangeCount > mostAckRanges || !cursor.varInt()) return false;  // first range
        for (uint64_t i = 0; i < *rangeCount; ++i)
            if (!cursor.varInt() || !cursor.varInt()) return false;  // gap, range length
        if (withECN)
            for (int i = 0; i < 3; ++i)
                if (!cursor.varInt()) return false;
        return true;
    }

    bool readCrypto(Cursor& cursor) {
        const auto offset = cursor.varInt();
        if (!offset || *offset > highestCryptoOffset) return false;
        const auto length = cursor.varInt();
        if (!length) return false;
        // A span into the stored payload, not a copy.
        const auto data = cursor.take(*length);
        if (!data) return false;
        // The longer of two frames at one offset wins; on a tie the first stays.
        auto [entry, inserted] = frames.try_emplace(*offset, *data);
        if (!inserted && entry->second.size() < data->size()) entry->second = *data;
        return true;
    }

    std::deque<Bytes> payloads;  // owns the bytes the frames point into; a deque never moves them
    std::map<uint64_t, ByteSpan> frames;
};

// The 24-bit message length behind the type byte: 00 02 00 gives 512. The stream must hold at
// least 4 bytes.
uint32_t helloLength(const Bytes& stream) { return (uint32_t(stream[1]) << 16) | (uint32_t(stream[2]) << 8) | stream[3]; }

// The size test comes first, since both helloLength and the subtraction of 4 depend on it.
bool holdsCompleteHello(const Bytes& stream) {
    return stream.size() > 3 && stream[0] == clientHelloType && helloLength(stream) <= longestClientHello &&
           stream.size() - 4 >= helloLength(stream);
}

// Whether more packets could still complete a ClientHello. An empty stream counts, because the
// frame at offset 0 may arrive after later ones.
bool beginsLikeHello(const Bytes& stream) {
    if (stream.empty()) return true;
    return stream[0] == clientHelloType && (stream.size() < 4 || helloLength(stream) <= longestClientHello);
}

// Call only after holdsCompleteHello: that guarantees the bytes copied here, and its length limit
// makes the message at most 65535 bytes, which fits the record's 16-bit length. Stream bytes after
// the message are left out.
QUICInitial::Reading readHello(const Bytes& stream) {
    const size_t messageLength = helloLength(stream) + 4;
    // The handshake content type and a record version, the header ClientHello::read expects around
    // the message.
    Bytes record = {22, 3, 1};
    platform::appendBigEndian16(record, uint16_t(messageLength));
    record.insert(record.end(), stream.begin(), stream.begin() + ptrdiff_t(messageLength));
    auto hello = ClientHello::read(record);
    if (!hello) return QUICInitial::Reading::none();
    return QUICInitial::Reading::hello(std::move(hello->serverName), hello->hidden);
}

}  // namespace

QUICInitial::Reading QUICInitial::read(ByteSpan data) {
    const ByteSpan examined = wire::prefix(data, most);
    if (examined.empty()) return Reading::none();

    KeyCache& keys = KeyCache::ofThisThread();
    CryptoFrames crypto;
    bool decrypted = false;
    size_t position = 0;
    for (;;) {
        Cursor padding(examined, position);
        // No packet is lost by this, as a long header's first byte has its top bit set and is
        // never zero.
        padding.skipZeros();  // between packets
        position = padding.offset();
        if (padding.atEnd()) break;
        const auto header = parseLongHeader(examined, position);
        if (!header) break;
        // The packet is cut off. That is worth waiting for only if an earlier one proved to be a
        // client's Initial.
        if (header->end > examined.size()) return decrypted ? Reading::partial() : Reading::none();
        position = header->end;
        // Packets of other types are stepped over by their length; an Initial may follow them.
        if (!header->initial) continue;

        auto payload = decryptPacket(examined, *header, keys.keysFor(*header));
        if (!payload) {
            // Until one packet has decrypted, nothing shows that these are Initial packets under
            // the derived keys, so a failure ends the read. After that a bad packet is merely
            // skipped.
            if (!decrypted) return Reading::none();
            continue;
        }
        crypto.walk(std::move(*payload));
        decrypted = true;

        const Bytes stream = crypto.assembled();
        // Checked after each packet, so a complete hello is answered without reading the packets
        // behind it.
        if (holdsCompleteHello(stream)) return readHello(stream);
    }
    return decrypted && beginsLikeHello(crypto.assembled()) ? Reading::partial() : Reading::none();
}

}  // namespace fenwarden
