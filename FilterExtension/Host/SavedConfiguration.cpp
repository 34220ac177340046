#include "FilterExtension/Host/SavedConfiguration.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;

constexpr size_t fileLimit = 64 * 1024;
constexpr mode_t folderMode = 0755;
constexpr mode_t fileMode = 0644;

struct VerbCase {
    std::string_view text;
    ConfigureVerb verb;
    std::string_view file;
    bool enable;
};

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

}  // namespace

std::optional<SavedConfiguration> SavedConfiguration::read(const fs::path& file) {
    const auto text = platform::readTextFile(file, fileLimit);
    if (!text) return std::nullopt;
    const auto document = platform::parseJSON(*text);
    if (!document || !document->is_object()) return std::nullopt;
    const auto identifier = platform::readRequired<std::string>(*document, "providerBundleIdentifier");
    const auto description = platform::readRequired<std::string>(*document, "localizedDescription");
    const auto enabled = platform::readRequired<bool>(*document, "isEnabled");
    if (!identifier || !description || !enabled) return std::nullopt;
    return SavedConfiguration{*identifier, *description, *enabled};
}

bool SavedConfiguration::write(const fs::path& file) const {
    nlohmann::ordered_json document;
    document["providerBundleIdentifier"] = providerBundleIdentifier;
    document["localizedDescription"] = localizedDescription;
    document["isEnabled"] = isEnabled;
    return platform::writeFileAtomically(file, document.dump() + "\n", fileMode);
}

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
    if (!chosen.enable) return platform::removeFile(file) ? 0 : failed("cannot remove", file);
    if (!platform::makeFolder(folder, folderMode)) return failed("cannot make the folder of", file);
    const SavedConfiguration configuration{std::string(SavedConfiguration::providerIdentifier),
                                           std::string(SavedConfiguration::productName), true};
    return configuration.write(file) ? 0 : failed("cannot write", file);
}

}  // namespace fenwarden
