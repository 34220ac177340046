/*
 * Reads and writes the saved configuration as a small JSON file. `load` is the entry that explains
 * itself: it checks what kind of file is there, hands a regular one to `read`, and turns an empty
 * result into an error text. `read` and `write` share their key names, so the two must change
 * together.
 */
#include "FilterExtension/Records/SavedConfiguration.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "Platform/Data/JSON.h"
#include "Platform/Storage/Files.h"

namespace fenwarden {
namespace {

namespace fs = std::filesystem;

constexpr size_t fileLimit = 64 * 1024;
constexpr mode_t fileMode = 0644;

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
    SavedConfiguration configuration{*identifier, *description, *enabled};
    // A missing flag stays empty, but one of another type refuses the whole file rather than
    // passing for absent.
    if (!platform::readOptional(*document, "filterSockets", configuration.filterSockets) ||
        !platform::readOptional(*document, "filterPackets", configuration.filterPackets)) {
        return std::nullopt;
    }
    return configuration;
}

bool SavedConfiguration::write(const fs::path& file) const {
    // The ordered type keeps the keys in the order they are assigned; the plain JSON type would
    // sort them.
    nlohmann::ordered_json document;
    document["providerBundleIdentifier"] = providerBundleIdentifier;
    document["localizedDescription"] = localizedDescription;
    document["isEnabled"] = isEnabled;
    // An absent flag is left out, so it reads back as absent and not as false.
    if (filterSockets) document["filterSockets"] = *filterSockets;
    if (filterPackets) document["filterPackets"] = *filterPackets;
    return platform::writeFileAtomically(file, document.dump() + "\n", fileMode);
}

LoadedConfiguration SavedConfiguration::load(const fs::path& file) {
    struct stat status {};
    // `lstat` looks at the link itself; `stat` would follow it and the regular-file test below
    // would pass.
    if (::lstat(file.c_str(), &status) != 0) {
        // Both fields stay empty, which tells a missing file from a faulty one.
        if (errno == ENOENT) return {};
        return {std::nullopt, file.string() + ": " + std::strerror(errno)};
    }
    // The folder is root's; a link could make the application show a file of
    // someone else's choosing as the machine's configuration.
    if (!S_ISREG(status.st_mode)) return {std::nullopt, file.string() + ": not a regular file"};
    auto configuration = read(file);
    // `read` gives no cause, so one message covers every way it can fail.
    if (!configuration) return {std::nullopt, file.string() + ": unreadable or malformed"};
    return {std::move(configuration), std::nullopt};
}

}  // namespace fenwarden
