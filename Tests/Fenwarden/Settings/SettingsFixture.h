#pragma once

#include <filesystem>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Fenwarden/Settings/FilterSettings.h"
#include "Fenwarden/Settings/Snapshot.h"
#include "Fenwarden/Support/AppTestTime.h"
#include "Platform/Storage/Files.h"
#include "Platform/Storage/UserDefaults.h"
#include "Support/Platform/FakeHTTPSession.h"
#include "Support/TemporaryFolder.h"

namespace fenwarden {

// Failures show the records as their JSON.
inline void PrintTo(const ListLink& link, std::ostream* out) { *out << nlohmann::json(link).dump(); }
inline void PrintTo(const FilterSettings::Snapshot& snapshot, std::ostream* out) {
    *out << nlohmann::json(snapshot).dump();
}
inline void PrintTo(const FilterConfig& config, std::ostream* out) { *out << nlohmann::json(config).dump(); }

}  // namespace fenwarden

namespace testsupport {

// A subscription with a fresh id.
inline fenwarden::ListLink makeLink(std::string url,
                                    fenwarden::Policy::ListMode listMode = fenwarden::Policy::ListMode::allowlist,
                                    bool closed = false) {
    fenwarden::ListLink link;
    link.id = platform::UUID::random();
    link.url = std::move(url);
    link.listMode = listMode;
    link.closed = closed;
    return link;
}

// Adds `link` and its entries to the store, as a finished download would.
inline void storeLink(fenwarden::FilterSettings& settings, const fenwarden::ListLink& link,
                      std::vector<std::string> entries) {
    auto links = settings.links.get();
    links.push_back(link);
    settings.links = links;
    auto stored = settings.linkEntries.get();
    stored[link.url] = std::move(entries);
    settings.linkEntries = stored;
}

// A settings store on a scratch folder and defaults file, in manual time,
// downloading from a fake session.
class SettingsFixture {
public:
    std::unique_ptr<fenwarden::FilterSettings> makeSettings() {
        return std::make_unique<fenwarden::FilterSettings>(*defaults, lists, time.clock(), session);
    }

    // The defaults as a later start reads them from the file.
    void reopenDefaults() {
        defaults->synchronize();
        defaults = std::make_unique<platform::UserDefaults>(defaultsFile);
    }

    void writeList(std::string_view name, std::string_view contents) {
        platform::makeFolder(lists, 0700);
        platform::writeFileAtomically(lists / (std::string(name) + ".txt"), contents);
    }
    std::optional<std::string> list(std::string_view name) const {
        return platform::readTextFile(lists / (std::string(name) + ".txt"));
    }

    AppTestTime time;
    TemporaryFolder folder{"settings"};
    std::filesystem::path defaultsFile = folder.path() / "defaults.json";
    std::unique_ptr<platform::UserDefaults> defaults = std::make_unique<platform::UserDefaults>(defaultsFile);
    std::filesystem::path lists = folder.path() / "Lists";
    std::shared_ptr<platform::FakeHTTPSession> session = std::make_shared<platform::FakeHTTPSession>();
};

}  // namespace testsupport
