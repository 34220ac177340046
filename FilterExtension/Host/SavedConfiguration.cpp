/*
 * Carries out the command line's configure verbs on the saved configuration files. The verb's text
 * is looked up in a table whose row names the file and whether to write or remove it. Usage is
 * checked first, then root, and only then is the disk touched, so a mistyped verb gives 2 for any
 * account and a valid one without root gives 1.
 */
#include "FilterExtension/Host/SavedConfiguration.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;

constexpr mode_t folderMode = 0755;

struct VerbCase {
    std::string_view text;
    ConfigureVerb verb;
    std::string_view file;
    bool enable;
};

// Rows must stand in the order of ConfigureVerb, because `runConfigureCommand` uses the verb as an
// index: `dnsProxyRemove` is 3 and must find the fourth row.
constexpr VerbCase verbs[] = {
    {"filter-enable", ConfigureVerb::filterEnable, SavedConfiguration::filterFile, true},
    {"filter-remove", ConfigureVerb::filterRemove, SavedConfiguration::filterFile, false},
    {"dns-proxy-enable", ConfigureVerb::dnsProxyEnable, SavedConfiguration::dnsProxyFile, true},
    {"dns-proxy-remove", ConfigureVerb::dnsProxyRemove, SavedConfiguration::dnsProxyFile, false},
};

int usage() {
    std::fputs("usage: fenwarden-filter --configure filter-enable|filter-remove|dns-proxy-enable|dns-proxy-remove\n",
               stderr);
    return 2;
}

int failed(const char* what, const fs::path& file) {
    std::fprintf(stderr, "fenwarden-filter: %s %s\n", what, file.c_str());
    return 1;
}

// Ours, on. Re-enabling a filter the user turned off keeps what it was
// saved with; a filter says it filters sockets, not packets.
SavedConfiguration enabledConfiguration(ConfigureVerb verb, const fs::path& file) {
    SavedConfiguration configuration{std::string(SavedConfiguration::providerIdentifier),
                                     std::string(SavedConfiguration::productName), true};
    // A DNS proxy configuration is written afresh each time, without the socket and packet
    // settings.
    if (verb != ConfigureVerb::filterEnable) return configuration;
    // If nothing can be read from the file, our own provider and name stay in place.
    if (const auto existing = SavedConfiguration::read(file)) {
        configuration.providerBundleIdentifier = existing->providerBundleIdentifier;
        configuration.localizedDescription = existing->localizedDescription;
    }
    configuration.filterSockets = true;
    configuration.filterPackets = false;
    return configuration;
}

}  // namespace

std::optional<ConfigureVerb> parseConfigureVerb(std::string_view text) {
    for (const auto& known : verbs) {
        if (known.text == text) return known.verb;
    }
    return std::nullopt;
}

int runConfigureCommand(const std::vector<std::string>& arguments, const fs::path& folder) {
    if (arguments.size() != 1) return usage();
    const auto verb = parseConfigureVerb(arguments[0]);
    if (!verb) return usage();
    const VerbCase& chosen = verbs[size_t(*verb)];
    const fs::path file = folder / chosen.file;
    if (geteuid() != 0) return failed("only root may change", file);
    // Removal leaves before the folder is made, so it does not create one just to delete from it.
    if (!chosen.enable) return platform::removeFile(file) ? 0 : failed("cannot remove", file);
    if (!platform::makeFolder(folder, folderMode)) return failed("cannot make the folder of", file);
    return enabledConfiguration(*verb, file).write(file) ? 0 : failed("cannot write", file);
}

}  // namespace fenwarden
