/*
 * Checks the crypto wrappers against published vectors and against inputs altered in one respect
 * at a time. Functions that can fail return an empty optional, or false for signatures, so wrong
 * sizes, tampering and malformed keys are tested as ordinary results. Digests are computed whole,
 * streamed, in pieces and from a file. One test runs in a child process, because it is about
 * hashing while that process exits.
 */
#include "Platform/Crypto/Crypto.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::crypto;

namespace {
// Dereferences the parse result unchecked, so pass it only valid hex literals.
Bytes hex(std::string_view text) { return *fromHex(text); }
}  // namespace

TEST(Crypto, SHA256MatchesKnownVectors) {
    // The last input is 56 bytes long: with SHA-256's one padding byte and eight length bytes it
    // needs 65, one more than a 64-byte block, so the padding spills into a second block.
    const std::pair<std::string, const char*> vectors[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [input, digest] : vectors) EXPECT_EQ(hexText(sha256(asBytes(input))), digest) << input;
}

TEST(Crypto, StreamedSHA256EqualsOneShotOverMillionAs) {
    const std::string chunk(1000, 'a');
    SHA256Stream stream;
    // 1000 updates of 1000 bytes make the million. As 1000 is 15 * 64 + 40, updates end inside a
    // block and the stream has to carry the rest over.
    for (int i = 0; i < 1000; ++i) stream.update(asBytes(chunk));
    EXPECT_EQ(hexText(stream.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Pieces are 1 MiB: the text spans three, the last one short, and no two
// neighbouring bytes are equal.
TEST(Crypto, PiecewiseDigestTellsApartAChangeInAnyPiece) {
    constexpr size_t mebibyte = size_t(1) << 20;
    std::string text(2 * mebibyte + mebibyte / 2, ' ');
    // A piece is 2^20 bytes, which leaves 6 when divided by 23, so the pieces start with 'a', 'g'
    // and 'm'. The repeating pattern thus never lines up with the pieces, and a mixed-up piece
    // cannot go unnoticed.
    for (size_t index = 0; index < text.size(); ++index) text[index] = char('a' + index % 23);
    // Edits a copy and returns it, so each case differs from the same untouched text by its own
    // change only.
    const auto changed = [&text](const std::function<void(std::string&)>& change) {
        std::string copy = text;
        change(copy);
        return copy;
    };
    // The swap keeps the length and the set of bytes and changes only their order, at the border
    // of two pieces, where 'f' and 'g' trade places. Moving every byte on by one keeps the length
    // too, but shifts what each piece holds.
    const struct {
        const char* what;
        std::string bytes;
        bool same;
    } cases[] = {
        {"the same bytes elsewhere", changed([](std::string&) {}), true},
        {"a byte of the first piece", changed([](std::string& t) { t[0] = '!'; }), false},
        {"a byte of the second piece", changed([](std::string& t) { t[mebibyte + 1] = '!'; }), false},
        {"the last byte", changed([](std::string& t) { t.back() = '!'; }), false},
        {"a byte more", changed([](std::string& t) { t += 'a'; }), false},
        {"a byte less", changed([](std::string& t) { t.pop_back(); }), false},
        {"two bytes swapped across a piece's end",
         changed([](std::string& t) { std::swap(t[mebibyte - 1], t[mebibyte]); }), false},
        {"every byte moved on by one", changed([](std::string& t) { t = "!" + t.substr(0, t.size() - 1); }), false},
        {"nothing", "", false},
    };
    const Digest digest = piecewiseDigest(asBytes(text));
    for (const auto& example : cases) {
        EXPECT_EQ(piecewiseDigest(asBytes(example.bytes)) == digest, example.same) << example.what;
    }
}

TEST(Crypto, HashesAFileAndReportsAMissingOne) {
    auto path = std::filesystem::path(testing::TempDir()) / "sha256-input";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before it is hashed.
    std::ofstream(path, std::ios::binary) << std::string(200000, 'x');
    auto digest = sha256OfFile(path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, sha256(asBytes(std::string(200000, 'x'))));
    std::filesystem::remove(path);
    // The same path after removal: a file that cannot be read gives an empty result, not the
    // digest of no bytes.
    EXPECT_FALSE(sha256OfFile(path));
}

// The daemon exits from a signal handler while pool workers may still be
// hashing (a control peer being identified); exit must not pull the library
// out from under them. A handler registered before the first hash runs after
// everything the library registers for exit.
TEST(CryptoDeathTest, HashingWorksAfterExitHandlersRan) {
    // In this style the child runs the test binary afresh instead of continuing from a fork, so
    // hashing done by earlier tests has not already registered exit handlers there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                // An algorithm not used before exit: fetched now.
                const auto key = hkdfExtract(asBytes(std::string("salt")), asBytes(std::string("key")));
                // Exit handlers run in reverse order of registration, so this one comes last.
                // `_Exit` ends the process at once with the verdict, 0 or 1, in place of the 2
                // passed to `std::exit`; calling `exit` again from a handler is undefined.
                std::_Exit(key == hkdfExtract(asBytes(std::string("salt")), asBytes(std::string("key"))) ? 0 : 1);
            });
            sha256(asBytes(std::string("first")));
            std::exit(2);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Crypto, HKDFMatchesRFC5869) {
    struct Case {
        const char* ikm;
        const char* salt;
        const char* info;
        size_t length;
        const char* prk;
        const char* okm;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        // The salt goes first and the key material second, the reverse of the order in Case. Both
        // are byte spans, so swapping them would still compile.
        Digest prk = hkdfExtract(hex(c.salt), hex(c.ikm));
        EXPECT_EQ(hexText(prk), c.prk);
        // 42 bytes take two 32-byte blocks, with the second cut after 10, so both chaining and
        // truncation are covered.
        auto okm = hkdfExpand(prk, hex(c.info), c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(hexText(*okm), c.okm);
    }
    Digest prk{};
    // HKDF numbers its blocks with one byte starting at 1, so 255 * 32 = 8160 bytes is the most it
    // can give. One byte more is refused, while a length of zero succeeds with no bytes.
    EXPECT_EQ(hkdfExpand(prk, {}, 255 * 32)->size(), 255u * 32);
    EXPECT_FALSE(hkdfExpand(prk, {}, 255 * 32 + 1));
    EXPECT_EQ(hkdfExpand(prk, {}, 0), Bytes{});
}

TEST(Crypto, AESBlockMatchesFIPS197) {
    auto block = aes128EncryptBlock(hex("000102030405060708090a0b0c0d0e0f"), hex("00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(block);
    EXPECT_EQ(hexText(*block), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // Key and block must each be 16 bytes; two bytes of either are refused rather than padded.
    EXPECT_FALSE(aes128EncryptBlock(hex("0001"), hex("00112233445566778899aabbccddeeff")));
    EXPECT_FALSE(aes128EncryptBlock(hex("000102030405060708090a0b0c0d0e0f"), hex("0011")));
}

TEST(Crypto, GCMOpensKnownVectorAndRejectsTampering) {
    const Bytes key = hex("feffe9928665731c6d6a8f9467308308");
    const Bytes nonce = hex("cafebabefacedbaddecaf888");
    const Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // The ciphertext is followed directly by its 16-byte tag: 60 + 16 = 76 bytes, which open to 60
    // bytes of text.
    const Bytes sealed = hex(
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0a"
        "ac973d58e091"
        "5bc94fbc3221a5db94fae95ae7121a47");
    auto opened = aes128GCMOpen(key, nonce, aad, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hexText(*opened),
              "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
              "aa0de657ba637b39");

    Bytes badTag = sealed;
    // The last byte belongs to the tag and the first to the ciphertext, so the two flips damage
    // each part on its own. Any mismatch must give no plaintext at all.
    badTag.back() ^= 0x01;
    EXPECT_FALSE(aes128GCMOpen(key, nonce, aad, badTag));
    Bytes badText = sealed;
    badText.front() ^= 0x80;
    EXPECT_FALSE(aes128GCMOpen(key, nonce, aad, badText));
    EXPECT_FALSE(aes128GCMOpen(key, nonce, asBytes("other"), sealed));
    // Wrong sizes: a nonce of 8 bytes instead of 12, a key of 8 instead of 16, and 15 sealed
    // bytes, one too few to hold even the tag.
    EXPECT_FALSE(aes128GCMOpen(key, ByteSpan(nonce).first(8), aad, sealed));
    EXPECT_FALSE(aes128GCMOpen(ByteSpan(key).first(8), nonce, aad, sealed));
    EXPECT_FALSE(aes128GCMOpen(key, nonce, aad, ByteSpan(sealed).first(15)));

    // Empty plaintext with only a tag (GCM test case 1).
    auto empty = aes128GCMOpen(Bytes(16), Bytes(12), {}, hex("58e2fccefa7e3061367f1d57a4e7455a"));
    // Success with no text is an optional holding empty Bytes, which callers must tell apart from
    // the empty optional of a failure.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

namespace {
// A raw Ed25519 public key as a PEM "PUBLIC KEY" block.
std::string ed25519PEM(std::string_view rawKeyHex) {
    // The 12-byte prefix and the 32-byte key make 44 bytes, or 60 base64 characters, which fit on
    // one PEM line without wrapping.
    const Bytes info = hex(std::string("302a300506032b6570032100").append(rawKeyHex));
    return "-----BEGIN PUBLIC KEY-----\n" + base64Encode(info) + "\n-----END PUBLIC KEY-----\n";
}
}  // namespace

TEST(Crypto, Ed25519AcceptsOnlyTheKeysOwnSignatureOfTheExactMessage) {
    // RFC 8032, section 7.1, tests 1 and 2.
    const std::string key1 = ed25519PEM("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const Bytes signature1 = hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const std::string key2 = ed25519PEM("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const Bytes message2 = hex("72");
    const Bytes signature2 = hex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    Bytes altered = signature2;
    altered[10] ^= 1;
    // 63 bytes, one short of an Ed25519 signature.
    const Bytes truncated(signature2.begin(), signature2.end() - 1);
    // Well-formed PEM whose body holds only three bytes, so it has to be refused when the key is
    // read.
    const std::string notAKey = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";

    struct Case {
        const char* name;
        std::string key;
        Bytes message;
        Bytes signature;
        bool valid;
    };
    // The refused cases start from the valid "one byte" row and change one part each. The longer
    // message begins with the signed byte, so checking only a prefix would wrongly pass. A missing
    // or malformed key gives plain false, the same as a bad signature.
    const Case cases[] = {
        {"empty message", key1, {}, signature1, true},
        {"one byte", key2, message2, signature2, true},
        {"another key", key1, message2, signature2, false},
        {"other bytes", key2, hex("73"), signature2, false},
        {"longer message", key2, hex("7200"), signature2, false},
        {"altered signature", key2, message2, altered, false},
        {"truncated signature", key2, message2, truncated, false},
        {"no signature", key2, message2, {}, false},
        {"no key", "", message2, signature2, false},
        {"not a key", notAKey, message2, signature2, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(verifyEd25519(each.key, each.message, each.signature), each.valid);
    }
}
