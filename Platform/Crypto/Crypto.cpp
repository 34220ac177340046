/*
 * Wraps OpenSSL's SHA-256, HMAC, AES-128 and Ed25519 in functions on byte spans, and builds HKDF
 * and the piecewise digest on top. HMAC and the one-shot AES calls reuse one context per thread,
 * while SHA256Stream and AES128Key own theirs. The one-shot AES calls and AES128Key go through the
 * same helpers: first a key is set in a context, then blocks or messages are run with it. Input
 * that does not fit gives an empty result or false; a failing hash or HMAC operation aborts the
 * process.
 */
#include "Platform/Crypto/Crypto.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Dispatch/JoinCounter.h"

namespace platform::crypto {
namespace {

// Set up before anything else of the library, so it never registers its exit
// cleanup: detached pool workers (a control peer being identified, say) may
// still hash while the process exits, and a library torn down under them
// crashes the exit.
[[maybe_unused]] const bool keptThroughExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// Algorithms are fetched once: fetching on every call costs more than hashing a
// packet-sized input. Fetched objects are immutable and safe to share across threads.
EVP_MD* sha256Algorithm() {
    // The static is initialised once even when threads race here. A failed fetch stays null and is
    // not retried, so callers pass the result through required().
    static EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}
EVP_MAC* hmacAlgorithm() {
    static EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return algorithm;
}
EVP_CIPHER* aes128ECB() {
    static EVP_CIPHER* algorithm = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    return algorithm;
}
EVP_CIPHER* aes128GCM() {
    static EVP_CIPHER* algorithm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    return algorithm;
}

// A missing built-in algorithm means a broken OpenSSL installation, not bad input.
template <typename T>
T* required(T* object) {
    if (!object) std::abort();
    return object;
}

struct CipherContext {
    EVP_CIPHER_CTX* context = required(EVP_CIPHER_CTX_new());
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};
EVP_CIPHER_CTX* threadCipherContext() {
    thread_local CipherContext holder;
    // Clears the key and cipher of the thread's previous call. The pointer stays owned by the
    // thread and is good until its next call here, so it must not be kept or handed to another
    // thread.
    EVP_CIPHER_CTX_reset(holder.context);
    return holder.context;
}

constexpr size_t gcmTagLength = 16;
constexpr size_t gcmNonceLength = 12;
constexpr size_t aes128KeyLength = 16;

// HMAC-SHA256 over the concatenation of the parts. Each thread keeps one
// context with its digest set once: setting it by name on every call costs a
// provider lookup that dominates short inputs.
Digest hmacSHA256(ByteSpan key, std::initializer_list<ByteSpan> parts) {
    struct MacContext {
        EVP_MAC_CTX* context = required(EVP_MAC_CTX_new(required(hmacAlgorithm())));
        MacContext() {
            // The parameter takes a non-const char*, hence the local array; the length 0 below
            // makes OpenSSL measure the string.
            char digestName[] = "SHA256";
            const OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                OSSL_PARAM_construct_end(),
            };
            if (EVP_MAC_CTX_set_params(context, params) != 1) std::abort();
        }
        ~MacContext() { EVP_MAC_CTX_free(context); }
    };
    thread_local MacContext holder;
    // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
    static const uint8_t emptyKey[1] = {0};
    const uint8_t* keyBytes = key.empty() ? emptyKey : key.data();
    Digest digest{};
    size_t length = 0;
    // Starts a new MAC with this key; the digest chosen in the constructor stays set.
    bool ok = EVP_MAC_init(holder.context, keyBytes, key.size(), nullptr) == 1;
    // Feeding the parts one after another gives the MAC of their concatenation without building a
    // joined buffer.
    for (ByteSpan part : parts) ok = ok && EVP_MAC_update(holder.context, part.data(), part.size()) == 1;
    ok = ok && EVP_MAC_final(holder.context, digest.data(), &length, digest.size()) == 1;
    if (!ok || length != digest.size()) std::abort();
    return digest;
}

}  // namespace

Digest sha256(ByteSpan bytes) {
    SHA256Stream stream;
    stream.update(bytes);
    return stream.finish();
}

namespace {

constexpr size_t pieceLength = size_t(1) << 20;
// With the caller, four threads: a 22 MB list text in about a quarter of
// SHA-256's time, leaving the other cores to the filter.
constexpr size_t pieceHelpers = 3;

// The pieces of one digest, each claimed once, by the caller or by a helper.
// A helper that starts after the last claim finds nothing left and touches
// no bytes, so the caller waits only for pieces being hashed, never for a
// helper the pool has not started.
struct Pieces {
    ByteSpan bytes;
    std::vector<Digest> digests;
    std::atomic<size_t> nextPiece = 0;
    JoinCounter unfinished;

    // The division rounds up: 2.5 MiB make 3 pieces, exactly 1 MiB makes 1, and no bytes make
    // none. The vector never changes size afterwards, so threads can write different elements
    // without a lock.
    explicit Pieces(ByteSpan bytes) : bytes(bytes), digests((bytes.size() + pieceLength - 1) / pieceLength) {
        // Every piece is counted before any helper is queued; otherwise the wait could end while
        // pieces are still open.
        for (size_t piece = 0; piece < digests.size(); ++piece) unfinished.enter();
    }

    void hashUnclaimed() {
        // The atomic increment gives each index to one thread. A late helper gets an index past
        // the end and leaves.
        for (size_t piece = nextPiece++; piece < digests.size(); piece = nextPiece++) {
            const size_t start = piece * pieceLength;
            // The last piece may be short: of 2.5 MiB, piece 2 starts at 2 MiB and takes the
            // remaining half.
            digests[piece] = sha256(bytes.subspan(start, std::min(pieceLength, bytes.size() - start)));
            // Only after the digest is stored, since the waiting caller reads it next.
            unfinished.leave();
        }
    }
};

}  // namespace

Digest piecewiseDigest(ByteSpan bytes) {
    // Shared, because a helper may start after this function has returned and still reads the
    // counter and the vector's size.
    const auto pieces = std::make_shared<Pieces>(bytes);
    // One helper fewer than there are pieces, up to the limit: 1 piece gets none, 2 get one, 4 or
    // more get three.
    for (size_t helper = 0; helper < pieceHelpers && helper + 1 < pieces->digests.size(); ++helper) {
        DispatchQueue::global().async([pieces] { pieces->hashUnclaimed(); });
    }
    pieces->hashUnclaimed();
    // Helpers may still be reading the caller's bytes, so returning earlier would leave them with
    // a dangling span.
    pieces->unfinished.wait();
    SHA256Stream whole;
    // Taken in piece order, whichever thread finished first, so the result does not depend on
    // scheduling.
    for (const Digest& digest : pieces->digests) whole.update(digest);
    return whole.finish();
}

struct SHA256Stream::State {
    EVP_MD_CTX* context = required(EVP_MD_CTX_new());
    ~State() { EVP_MD_CTX_free(context); }
};

SHA256Stream::SHA256Stream() : state(std::make_unique<State>()) {
    if (EVP_DigestInit_ex(state->context, required(sha256Algorithm()), nullptr) != 1) std::abort();
}

// Defined here because deleting State needs its complete type, which the header does not have.
SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::update(ByteSpan bytes) {
    // An empty span may have a null pointer and adds nothing to the hash.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(state->context, bytes.data(), bytes.size()) != 1) std::abort();
}

// Ends the stream: the context is not initialised again, so neither update nor a second finish may
// follow.
Digest SHA256Stream::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state->context, digest.data(), &length) != 1 || length != digest.size()) std::abort();
    return digest;
}

std::optional<Digest> sha256OfFile(const std::filesystem::path& path) {
    // Close-on-exec keeps the descriptor out of programs started by other threads meanwhile.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    auto digest = sha256OfDescriptor(descriptor);
    ::close(descriptor);
    return digest;
}

std::optional<Digest> sha256OfDescriptor(int descriptor) {
    constexpr size_t chunk = size_t(1) << 20;
    std::vector<uint8_t> buffer(chunk);
    SHA256Stream stream;
    off_t offset = 0;
    for (;;) {
        // pread takes its own offset, so the descriptor's position neither matters nor moves. It
        // needs a seekable file; on a pipe it fails and the result is empty.
        const ssize_t got = ::pread(descriptor, buffer.data(), buffer.size(), offset);
        // Interrupted before reading anything: repeat at the same offset.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        // End of file. An empty file therefore gives the digest of no bytes, not an empty result.
        if (got == 0) break;
        stream.update(ByteSpan(buffer.data(), size_t(got)));
        // Advances by what was really read, so short reads leave no gaps.
        offset += got;
    }
    return stream.finish();
}

// The salt is the HMAC key and the key material is the message, not the other way round.
Digest hkdfExtract(ByteSpan salt, ByteSpan inputKeyMaterial) { return hmacSHA256(salt, {inputKeyMaterial}); }

std::optional<Bytes> hkdfExpand(ByteSpan pseudoRandomKey, ByteSpan info, size_t length) {
    constexpr size_t hashLength = std::tuple_size_v<Digest>;
    // The block counter is a single byte starting at 1, so at most 255 blocks (8160 bytes) exist.
    if (length > 255 * hashLength) return std::nullopt;
    Bytes output;
    output.reserve(length);
    Digest block{};
    ByteSpan previous;
    // A length of 42 takes two rounds, 32 bytes and then 10. At the full 8160 the counter wraps to
    // 0 after the last block, but the output is complete and the loop ends. A length of 0 gives
    // empty bytes, not a refusal.
    for (uint8_t counter = 1; output.size() < length; ++counter) {
        // `previous` is empty in the first round and then a view of `block`. The HMAC has finished
        // reading it before the assignment overwrites it.
        block = hmacSHA256(pseudoRandomKey, {previous, info, ByteSpan(&counter, 1)});
        size_t take = std::min(hashLength, length - output.size());
        output.insert(output.end(), block.begin(), block.begin() + ptrdiff_t(take));
        previous = ByteSpan(block);
    }
    return output;
}

namespace {

// One block with the ECB key already set in `context`.
std::optional<Block> encryptWith(EVP_CIPHER_CTX* context, ByteSpan block) {
    Block result{};
    if (block.size() != result.size()) return std::nullopt;
    int written = 0;
    // With padding off, one whole block in gives one whole block out at once, so no final call is
    // needed.
    if (EVP_EncryptUpdate(context, result.data(), &written, block.data(), int(block.size())) != 1 ||
        written != int(result.size()))
        return std::nullopt;
    return result;
}

bool setECBKey(EVP_CIPHER_CTX* context, ByteSpan key) {
    // The size is checked first because OpenSSL gets only a pointer and would read 16 bytes
    // whatever the span holds.
    return key.size() == aes128KeyLength &&
           EVP_EncryptInit_ex2(context, required(aes128ECB()), key.data(), nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(context, 0) == 1;
}

bool setGCMKey(EVP_CIPHER_CTX* context, ByteSpan key) {
    // The nonce is left null here; openWith supplies one for each message.
    return key.size() == aes128KeyLength &&
           EVP_DecryptInit_ex2(context, required(aes128GCM()), key.data(), nullptr, nullptr) == 1;
}

// GCM opening with the key already set in `context`: only the nonce is new.
std::optional<Bytes> openWith(EVP_CIPHER_CTX* context, ByteSpan nonce, ByteSpan associatedData,
                              ByteSpan ciphertextAndTag) {
    // The minimum keeps the subtraction below from wrapping: 20 bytes are 4 of ciphertext and 16
    // of tag, and 16 are a tag alone. The nonce length is OpenSSL's default for GCM, so it is not
    // set anywhere.
    if (nonce.size() != gcmNonceLength || ciphertextAndTag.size() < gcmTagLength) return std::nullopt;
    const ByteSpan ciphertext = ciphertextAndTag.first(ciphertextAndTag.size() - gcmTagLength);
    Block tag{};
    std::memcpy(tag.data(), ciphertextAndTag.data() + ciphertext.size(), gcmTagLength);

    Bytes plaintext(ciphertext.size());
    int written = 0;
    // Null cipher and key keep those already set; only the nonce changes and a new message begins.
    if (EVP_DecryptInit_ex2(context, nullptr, nullptr, nonce.data(), nullptr) != 1) return std::nullopt;
    // A null output marks the bytes as associated data, which GCM takes before any ciphertext.
    if (!associatedData.empty() &&
        EVP_DecryptUpdate(context, nullptr, &written, associatedData.data(), int(associatedData.size())) != 1)
        return std::nullopt;
    if (!ciphertext.empty() &&
        EVP_DecryptUpdate(context, plaintext.data(), &written, ciphertext.data(), int(ciphertext.size())) != 1)
        return std::nullopt;
    // The expected tag must be set before the final call, which compares it.
    if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, int(tag.size()), tag.data()) != 1) return std::nullopt;
    int finalWritten = 0;
    uint8_t finalBlock[16];
    // The decrypted bytes are unverified until this succeeds, so they are not returned before it.
    // GCM writes nothing here; the block only gives the call a valid pointer.
    if (EVP_DecryptFinal_ex(context, finalBlock, &finalWritten) != 1) return std::nullopt;
    return plaintext;
}

}  // namespace

std::optional<Block> aes128EncryptBlock(ByteSpan key, ByteSpan block) {
    EVP_CIPHER_CTX* context = threadCipherContext();
    if (!setECBKey(context, key)) return std::nullopt;
    return encryptWith(context, block);
}

std::optional<Bytes> aes128GCMOpen(ByteSpan key, ByteSpan nonce, ByteSpan associatedData,
                                   ByteSpan ciphertextAndTag) {
    EVP_CIPHER_CTX* context = threadCipherContext();
    if (!setGCMKey(context, key)) return std::nullopt;
    return openWith(context, nonce, associatedData, ciphertextAndTag);
}

struct AES128Key::Context {
    CipherContext cipher;
    Mode mode = Mode::ecb;
};

std::optional<AES128Key> AES128Key::make(ByteSpan key, Mode mode) {
    auto context = std::make_unique<Context>();
    // Remembered so that each operation can refuse a key set up for the other mode.
    context->mode = mode;
    const bool set = mode == Mode::ecb ? setECBKey(context->cipher.context, key)
                                       : setGCMKey(context->cipher.context, key);
    if (!set) return std::nullopt;
    return AES128Key(std::move(context));
}

AES128Key::AES128Key(std::unique_ptr<Context> context) : context(std::move(context)) {}
AES128Key::~AES128Key() = default;
// The source is left without a context and may then only be assigned to or destroyed.
AES128Key::AES128Key(AES128Key&& other) noexcept = default;
AES128Key& AES128Key::operator=(AES128Key&& other) noexcept = default;

// Const covers only the pointer: the OpenSSL context behind it changes with each call, so even
// const use must not overlap between threads.
std::optional<Block> AES128Key::encryptBlock(ByteSpan block) const {
    if (context->mode != Mode::ecb) return std::nullopt;
    return encryptWith(context->cipher.context, block);
}

std::optional<Bytes> AES128Key::gcmOpen(ByteSpan nonce, ByteSpan associatedData, ByteSpan ciphertextAndTag) const {
    if (context->mode != Mode::gcm) return std::nullopt;
    return openWith(context->cipher.context, nonce, associatedData, ciphertextAndTag);
}

bool verifyEd25519(std::string_view publicKeyPEM, ByteSpan message, ByteSpan signature) {
    constexpr size_t signatureSize = 64;
    // The BIO takes its length as an int, and a negative one would mean a null-terminated string.
    if (signature.size() != signatureSize || publicKeyPEM.size() > size_t(INT_MAX)) return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> source(BIO_new_mem_buf(publicKeyPEM.data(), int(publicKeyPEM.size())),
                                                     BIO_free);
    if (!source) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(source.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    // A PEM public key may be of another type, such as RSA, which would parse without error.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; it also needs the whole message in
    // one call, as below.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // A mismatch gives 0 and an error may be negative, so only 1 counts as valid.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace platform::crypto
