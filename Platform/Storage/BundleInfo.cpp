/*
 * Turns a JSON manifest into a BundleInfo. The file is read under a size limit, parsed, and its
 * keys picked out one by one; a failure to read or parse, or a value that is not an object, ends
 * the chain with an empty result.
 */
#include "Platform/Storage/BundleInfo.h"

#include "Platform/Storage/Files.h"
#include "Platform/Data/JSON.h"

namespace platform {

namespace {

// Manifests are a few hundred bytes; anything far larger is not one.
constexpr size_t manifestReadLimit = 1 << 20;

}  // namespace

std::optional<BundleInfo> BundleInfo::fromJSON(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    BundleInfo info;
    info.bundleIdentifier = readRequired<std::string>(manifest, "CFBundleIdentifier");
    info.bundleVersion = readRequired<std::string>(manifest, "CFBundleVersion");
    info.shortVersion = readRequired<std::string>(manifest, "CFBundleShortVersionString");
    info.displayName = readRequired<std::string>(manifest, "CFBundleDisplayName");
    info.installPrefix = readRequired<std::string>(manifest, "InstallPrefix");
    // The service name lies one level deeper, so it is looked up only when the enclosing key is
    // there; otherwise the field stays empty.
    if (const auto* networkExtension = member(manifest, "NetworkExtension"))
        info.machServiceName = readRequired<std::string>(*networkExtension, "NEMachServiceName");
    return info;
}

std::optional<BundleInfo> BundleInfo::read(const std::filesystem::path& manifestFile) {
    // The limit of 1 << 20 is 1048576 bytes; a larger file counts as unreadable and is never
    // parsed.
    auto text = readTextFile(manifestFile, manifestReadLimit);
    auto manifest = text ? parseJSON(*text) : std::nullopt;
    return manifest ? fromJSON(*manifest) : std::nullopt;
}

}  // namespace platform
