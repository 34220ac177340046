#pragma once

// Cryptographic primitives on OpenSSL 3.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/Data/Bytes.h"

namespace platform::crypto {

using Digest = std::array<uint8_t, 32>;
using Block = std::array<uint8_t, 16>;

Digest sha256(ByteSpan bytes);

// A digest of long bytes in a fraction of SHA-256's time: SHA-256 over the
// SHA-256 digests of their 1 MiB pieces, which the caller and a few workers of
// the global pool hash side by side. Two byte strings share it only through a
// SHA-256 collision. It is not the bytes' SHA-256 and changes with the piece
// length: compare it only with its own kind, and never store it.
Digest piecewiseDigest(ByteSpan bytes);

// Incremental SHA-256 for data that arrives in pieces.
class SHA256Stream {
public:
    SHA256Stream();
    ~SHA256Stream();
    SHA256Stream(const SHA256Stream&) = delete;
    SHA256Stream& operator=(const SHA256Stream&) = delete;

    void update(ByteSpan bytes);
    Digest finish();

private:
    struct State;
    std::unique_ptr<State> state;
};

// Streams the file; empty when it cannot be read.
std::optional<Digest> sha256OfFile(const std::filesystem::path& path);
// Streams an open file from its start, in reads of at most 1 MiB, never
// holding it whole; empty when a read fails.
std::optional<Digest> sha256OfDescriptor(int descriptor);

// Whether `signature` is an Ed25519 signature of `message` by the public key
// in `publicKeyPEM` (a PEM "PUBLIC KEY" block). False for a key that is not
// an Ed25519 public key and for a signature of the wrong size.
bool verifyEd25519(std::string_view publicKeyPEM, ByteSpan message, ByteSpan signature);

// RFC 5869 with SHA-256.
Digest hkdfExtract(ByteSpan salt, ByteSpan inputKeyMaterial);
// Empty when length exceeds 255 * 32.
std::optional<Bytes> hkdfExpand(ByteSpan pseudoRandomKey, ByteSpan info, size_t length);

// One block of AES-128 in ECB mode (header protection masks); empty unless
// the key is 16 bytes.
std::optional<Block> aes128EncryptBlock(ByteSpan key, ByteSpan block);

// AES-128-GCM decryption of ciphertext followed by its 16-byte tag. Empty when
// the key or nonce has the wrong size or the tag does not match.
std::optional<Bytes> aes128GCMOpen(ByteSpan key, ByteSpan nonce, ByteSpan associatedData,
                                   ByteSpan ciphertextAndTag);

// AES-128 with its key schedule set up once, for callers that use one key
// for many operations: the header-protection masks (ECB) or the openings
// (GCM) of one connection. An object is used by one thread at a time.
class AES128Key {
public:
    enum class Mode { ecb, gcm };

    // Empty unless `key` is 16 bytes.
    static std::optional<AES128Key> make(ByteSpan key, Mode mode);
    ~AES128Key();
    AES128Key(AES128Key&& other) noexcept;
    AES128Key& operator=(AES128Key&& other) noexcept;

    // As `aes128EncryptBlock`; only for an `ecb` key.
    std::optional<Block> encryptBlock(ByteSpan block) const;
    // As `aes128GCMOpen`; only for a `gcm` key.
    std::optional<Bytes> gcmOpen(ByteSpan nonce, ByteSpan associatedData, ByteSpan ciphertextAndTag) const;

private:
    struct Context;
    explicit AES128Key(std::unique_ptr<Context> context);
    std::unique_ptr<Context> context;
};

}  // namespace platform::crypto
