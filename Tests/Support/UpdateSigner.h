#pragma once

// A key pair made for one test, and the feeds and signatures it makes: the
// tests of the update feed, its downloader and the installing helper sign
// with it and hand its public key to the code under test.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Bytes.h"

namespace testsupport {

class UpdateSigner {
public:
    UpdateSigner() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}

    std::string publicKeyPEM() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
        PEM_write_bio_PUBKEY(out.get(), key.get());
        char* data = nullptr;
        const long length = BIO_get_mem_data(out.get(), &data);
        return std::string(data, size_t(length));
    }

    // The signature file of `bytes`: base64 and a line break.
    std::string signature(const std::string& bytes) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        platform::Bytes signed_(64);
        size_t length = signed_.size();
        EVP_DigestSign(context.get(), signed_.data(), &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return platform::base64Encode(signed_) + "\n";
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
};

// One feed item as JSON, offering `archive` at `url`.
inline nlohmann::json feedItem(const std::string& version, const std::string& build, const std::string& archive,
                               const std::string& url, const std::string& notes = "<p>Better.</p>") {
    return {{"version", version},
            {"build", build},
            {"published", "2026-12-01T10:00:00Z"},
            {"notes", notes},
            {"archive",
             {{"url", url},
              {"length", archive.size()},
              {"sha256", platform::hexText(platform::crypto::sha256(platform::asBytes(archive)))}}}};
}

inline std::string feedDocument(const std::vector<nlohmann::json>& items) {
    nlohmann::json document{{"format", "fenwarden-update-feed"}, {"version", 1}};
    document["items"] = nlohmann::json::array();
    for (const auto& item : items) document["items"].push_back(item);
    return document.dump();
}

}  // namespace testsupport
