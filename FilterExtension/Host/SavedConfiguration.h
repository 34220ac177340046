#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenwarden {

// A saved filter or DNS-proxy configuration: which provider the machine runs
// and whether it is on. Root-owned files in the configuration folder, written
// only by `fenwarden-filter --configure` and read by the daemon.
struct SavedConfiguration {
    static constexpr std::string_view filterFile = "filter.json";
    static constexpr std::string_view dnsProxyFile = "dns-proxy.json";
    static constexpr std::string_view providerIdentifier = "tech.tavrin.fenwarden.filter";
    static constexpr std::string_view productName = "Fenwarden";

    std::string providerBundleIdentifier;
    std::string localizedDescription;
    bool isEnabled = false;

    bool operator==(const SavedConfiguration&) const = default;

    // Whether it turns our provider on.
    bool enablesProvider() const { return isEnabled && providerBundleIdentifier == providerIdentifier; }

    // Empty when the file is missing, unreadable, or not an object with the
    // three keys of their types.
    static std::optional<SavedConfiguration> read(const std::filesystem::path& file);
    // Whole and atomically, readable by everyone (the application shows it).
    bool write(const std::filesystem::path& file) const;
};

// What `fenwarden-filter --configure <verb>` does: writes our provider's
// configuration enabled, or removes it.
enum class ConfigureVerb { filterEnable, filterRemove, dnsProxyEnable, dnsProxyRemove };

std::optional<ConfigureVerb> parseConfigureVerb(std::string_view text);

// Runs the verb on `folder` and answers the exit status: 0 done, 1 failed
// (logged), 2 a usage error with nothing written. Only root may run it, so
// the files stay root-owned.
int runConfigureCommand(const std::vector<std::string>& arguments, const std::filesystem::path& folder);

}  // namespace fenwarden
