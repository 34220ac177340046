#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fenwarden {

// A saved filter or DNS-proxy configuration: which provider the machine runs
// and whether it is on. Root-owned files in the configuration folder, written
// only by `fenwarden-filter --configure`, read by the daemon and the
// application alike.
struct SavedConfiguration {
    static constexpr std::string_view filterFile = "filter.json";
    static constexpr std::string_view dnsProxyFile = "dns-proxy.json";
    static constexpr std::string_view providerIdentifier = "tech.tavrin.fenwarden.filter";
    static constexpr std::string_view productName = "Fenwarden";

    std::string providerBundleIdentifier;
    std::string localizedDescription;
    bool isEnabled = false;
    // Only a filter configuration says what it filters.
    std::optional<bool> filterSockets{};
    std::optional<bool> filterPackets{};

    bool operator==(const SavedConfiguration&) const = default;

    // Whether it turns our provider on.
    bool enablesProvider() const { return isEnabled && providerBundleIdentifier == providerIdentifier; }

    // Empty when the file is missing, unreadable, or not an object with the
    // three keys of their types (and the filter's flags, when present, of
    // theirs).
    static std::optional<SavedConfiguration> read(const std::filesystem::path& file);
    // Whole and atomically, readable by everyone (the application shows it).
    bool write(const std::filesystem::path& file) const;

    // No file is no configuration; a file that is a link, unreadable or
    // malformed is an error.
    static struct LoadedConfiguration load(const std::filesystem::path& file);
};

// What reading a configuration file found.
struct LoadedConfiguration {
    std::optional<SavedConfiguration> configuration;
    std::optional<std::string> error;
    bool operator==(const LoadedConfiguration&) const = default;
};

}  // namespace fenwarden
