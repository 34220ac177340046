#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platform {

// What a program's "Info.json" manifest says about it. Every field is
// optional: a key that is missing or not a text leaves its field empty.
struct BundleInfo {
    std::optional<std::string> bundleIdentifier;  // "CFBundleIdentifier"
    std::optional<std::string> bundleVersion;     // "CFBundleVersion"
    std::optional<std::string> shortVersion;      // "CFBundleShortVersionString"
    std::optional<std::string> displayName;       // "CFBundleDisplayName"
    std::optional<std::string> machServiceName;   // "NEMachServiceName" of the object "NetworkExtension"
    // "InstallPrefix": the prefix the program's installation lies under,
    // relative to the manifest's folder unless absolute.
    std::optional<std::string> installPrefix;

    bool operator==(const BundleInfo&) const = default;

    // Empty unless the value is a JSON object.
    static std::optional<BundleInfo> fromJSON(const nlohmann::json& manifest);
    // Empty unless the file holds one JSON object.
    static std::optional<BundleInfo> read(const std::filesystem::path& manifestFile);
};

}  // namespace platform
