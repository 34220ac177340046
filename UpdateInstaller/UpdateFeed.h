#pragma once

// The signed update feed that the application checks and the installer
// trusts: one JSON document, signed as it stands with Ed25519. Shared by the
// application and the root helper, so both read it the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Bytes.h"

namespace fenwarden {

struct UpdateItem {
    struct Archive {
        std::string url;  // https only
        uint64_t length = 0;
        platform::crypto::Digest sha256{};
        bool operator==(const Archive&) const = default;
    };

    std::string version;  // what users read
    std::string build;    // dotted decimal; orders the items
    std::string published;
    std::string notes;  // text or HTML
    Archive archive;
    bool operator==(const UpdateItem&) const = default;
};

struct UpdateFeed {
    static constexpr std::string_view format = "fenwarden-update-feed";
    static constexpr size_t maxBytes = size_t(1) << 20;
    static constexpr size_t maxSignatureBytes = 1024;
    // The file names of a downloaded update, wherever it lies.
    static constexpr std::string_view feedFile = "feed.json";
    static constexpr std::string_view signatureFile = "feed.sig";
    static constexpr std::string_view archiveFile = "archive.tar.gz";
    // The public key beside the other resources.
    static constexpr std::string_view keyFile = "update-key.pem";

    std::vector<UpdateItem> items;

    // Strict: a document over the size limit, of another format or version,
    // or with one item that lacks a key or has a wrong value reads as none.
    static std::optional<UpdateFeed> parse(platform::ByteSpan bytes);

    // The item of the highest build above `installedBuild`; none when no item
    // is newer or `installedBuild` is no build.
    std::optional<UpdateItem> newestAbove(std::string_view installedBuild) const;
};

// Whether `signatureFile` (base64 of an Ed25519 signature, white space around
// it allowed, at most 1 KiB) signs exactly `feed` with the key in `keyPEM`.
bool feedSignatureValid(platform::ByteSpan feed, platform::ByteSpan signatureFile, std::string_view keyPEM);

// Builds are dotted decimal numbers ("1.10" after "1.9"; "2" equals "2.0").
bool isBuild(std::string_view text);
// Negative, zero or positive as `one` orders before, with or after `other`;
// both must be builds.
int compareBuilds(std::string_view one, std::string_view other);

}  // namespace fenwarden
