/*
 * Turns the first bytes of a TLS stream into the server name the client sent and a mark for an
 * encrypted hello. read() has assemble() locate the handshake message: when the first record holds
 * all of it, the bytes are used in place, otherwise joinRecords() copies the fragments together.
 * read() then steps over the fields before the extensions and walks the extensions one by one. A
 * message cut short is still read as far as its bytes go, so a name near the front can be found
 * before the rest arrives.
 */
#include "FenwardenRules/Wire/ClientHello.h"

#include "FenwardenRules/Wire/WireText.h"

namespace fenwarden {
namespace {

using platform::ByteSpan;
using platform::readBigEndian16;

constexpr uint8_t handshakeContentType = 22;
constexpr uint8_t clientHelloType = 1;
constexpr size_t recordHeaderLength = 5;
constexpr size_t handshakeHeaderLength = 4;
constexpr uint16_t serverNameExtension = 0;
constexpr uint16_t encryptedClientHelloExtension = 0xFE0D;
constexpr uint8_t hostNameType = 0;

uint32_t readBigEndian24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

// Joins the fragments of consecutive handshake records until the message they
// carry is whole, the records stop, or the bytes run out.
std::optional<ClientHello::Assembly> joinRecords(ByteSpan examined) {
    // position is below examined.size() at the top of every pass: assemble() rules out empty
    // input, and a record that reaches the end of the bytes returns before position moves. Reading
    // the content type there depends on it.
    ClientHello::Assembly assembly;
    size_t position = 0;
    for (;;) {
        if (examined[position] != handshakeContentType) return assembly;
        if (examined.size() - position < recordHeaderLength) {
            assembly.incomplete = true;
            return assembly;
        }
        const size_t recordLength = readBigEndian16(&examined[position + 3]);
        // An empty record discards even the fragments joined before it.
        if (recordLength == 0) return std::nullopt;
        const size_t fragmentStart = position + recordHeaderLength;
        const size_t available = std::min(recordLength, examined.size() - fragmentStart);
        assembly.joined.insert(assembly.joined.end(), examined.begin() + ptrdiff_t(fragmentStart),
                               examined.begin() + ptrdiff_t(fragmentStart + available));
        const auto& joined = assembly.joined;
        // The body length sits in the three bytes after the message type, so it can be read only
        // once four bytes are joined; a message split inside its own header simply takes another
        // pass. With a body length of 300, joining stops at 304 bytes or more.
        if (joined.size() >= handshakeHeaderLength &&
            joined.size() - handshakeHeaderLength >= readBigEndian24(&joined[1]))
            return assembly;
        // Equality counts as incomplete as well: this record is all there, but the message needs
        // another one whose header has not arrived.
        if (recordLength >= examined.size() - fragmentStart) {
            assembly.incomplete = true;
            return assembly;
        }
        position = fragmentStart + recordLength;
    }
}

// A cursor over the handshake message that refuses to move past its end.
class Reader {
public:
    // position must not exceed bytes.size(), or remaining() would wrap round to a huge count and
    // every bounds check would pass.
    explicit Reader(ByteSpan bytes, size_t position) : bytes(bytes), position(position) {}

    size_t offset() const { return position; }
    size_t remaining() const { return bytes.size() - position; }
    bool skip(size_t count) {
        if (remaining() < count) return false;
        position += count;
        return true;
    }
    std::optional<size_t> byte() {
        if (remaining() < 1) return std::nullopt;
        return bytes[position++];
    }
    std::optional<size_t> bigEndian16() {
        if (remaining() < 2) return std::nullopt;
        const size_t value = readBigEndian16(&bytes[position]);
        position += 2;
        return value;
    }

private:
    ByteSpan bytes;
    size_t position;
};

enum class NameOutcome { found, unreadable };

// Reads the server_name extension's data; a host_name entry must pass the name rule.
NameOutcome readServerName(ByteSpan data, std::optional<std::string>& serverName) {
    Reader entries(data, 0);
    // The list's own length is read only to step over it; the end of data is what bounds the
    // entries.
    if (!entries.bigEndian16()) return NameOutcome::unreadable;
    while (entries.remaining() >= 3) {
        // The loop condition guarantees three bytes, so neither read can come back empty. The type
        // has to be taken first, as each read moves the cursor.
        const size_t nameType = *entries.byte();
        const size_t nameLength = *entries.bigEndian16();
        if (entries.remaining() < nameLength) return NameOutcome::unreadable;
        const ByteSpan name = data.subspan(entries.offset(), nameLength);
        entries.skip(nameLength);
        if (nameType != hostNameType) continue;
        auto accepted = wire::acceptedServerName(platform::asText(name));
        if (!accepted) return NameOutcome::unreadable;
        serverName = std::move(accepted);
        return NameOutcome::found;
    }
    // Reached when no host_name entry was met. serverName can then hold only a name from an
    // earlier server_name extension, and that name stands.
    return serverName ? NameOutcome::found : NameOutcome::unreadable;
}

// Skips the fixed fields before the extensions; empty when they do not fit.
std::optional<size_t> extensionsLengthOffset(ByteSpan hello, size_t start) {
    constexpr size_t versionAndRandom = 2 + 32;
    // With start 5 the version begins at offset 9 and the session ID's length byte is at 43; a
    // 32-byte session ID puts the cipher suites' length at 76. The offset returned is that of the
    // extensions' length field, not of the first extension.
    Reader reader(hello, start + handshakeHeaderLength);
    if (!reader.skip(versionAndRandom)) return std::nullopt;
    const auto sessionIdLength = reader.byte();
    if (!sessionIdLength || !reader.skip(*sessionIdLength)) return std::nullopt;
    const auto cipherSuitesLength = reader.bigEndian16();
    if (!cipherSuitesLength || !reader.skip(*cipherSuitesLength)) return std::nullopt;
    const auto compressionLength = reader.byte();
    if (!compressionLength || !reader.skip(*compressionLength)) return std::nullopt;
    return reader.offset();
}

}  // namespace

std::optional<ClientHello::Assembly> ClientHello::assemble(ByteSpan examined) {
    if (examined.empty() || examined[0] != handshakeContentType) return std::nullopt;
    constexpr size_t singleRecordMinimum = recordHeaderLength + handshakeHeaderLength;
    if (examined.size() >= singleRecordMinimum) {
        const size_t recordLength = readBigEndian16(&examined[3]);
        if (recordLength == 0) return std::nullopt;
        const size_t messageLength = readBigEndian24(&examined[6]);
        // The record covers the message and its four-byte header, so nothing needs copying, even
        // if the bytes end early. For a body of 508 bytes the record must hold at least 512, and
        // incomplete is set while fewer than 517 bytes are present.
        if (recordLength >= messageLength + handshakeHeaderLength) {
            Assembly assembly;
            assembly.whole = examined;
            assembly.start = recordHeaderLength;
            assembly.incomplete = examined.size() < messageLength + singleRecordMinimum;
            return assembly;
        }
    }
    return joinRecords(examined);
}

std::optional<ClientHello> ClientHello::read(ByteSpan examined) {
    const auto assembly = assemble(examined);
    if (!assembly) return std::nullopt;
    const ByteSpan hello = assembly->handshake();
    const size_t start = assembly->start;
    // This also turns away an assembly without any message bytes, such as a lone record header,
    // where hello is empty and start is 0. The four-byte check keeps the Reader's starting
    // position within hello.
    if (start >= hello.size() || hello[start] != clientHelloType || hello.size() - start < handshakeHeaderLength)
        return std::nullopt;

    const auto lengthOffset = extensionsLengthOffset(hello, start);
    if (!lengthOffset) return std::nullopt;
    Reader reader(hello, *lengthOffset);
    const auto extensionsLength = reader.bigEndian16();
    if (!extensionsLength) return std::nullopt;
    // Clamped to the bytes present, so that a hello cut off among its extensions can still be
    // walked.
    const size_t extensionsEnd = reader.offset() + std::min(*extensionsLength, reader.remaining());

    ClientHello result;
    size_t position = reader.offset();
    // An extension may claim more than the extensions' length leaves; the walk then ends.
    while (position <= extensionsEnd && extensionsEnd - position >= 4) {
        const size_t type = readBigEndian16(&hello[position]);
        const size_t length = readBigEndian16(&hello[position + 2]);
        const size_t dataStart = position + 4;
        if (type == encryptedClientHelloExtension) result.hidden = true;
        if (type == serverNameExtension) {
            // The data is cut at the end of hello; a name that no longer fits is then reported as
            // unreadable and the whole hello is refused.
            const ByteSpan data = hello.subspan(dataStart, std::min(length, hello.size() - dataStart));
            if (readServerName(data, result.serverName) == NameOutcome::unreadable) return std::nullopt;
        }
        if (length > hello.size() - dataStart) break;
        position = dataStart + length;
    }
    return result;
}

}  // namespace fenwarden
